"""Opens a page in headless Chromium and prints the text of its element "out" once it starts
with RESULT or ERROR (or after 60 s), read through the remote debugging protocol.

Usage: chromium_page.py <url> <fresh profile folder>
"""
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

import websockets


async def read_out(debugger_url):
    async with websockets.connect(debugger_url, max_size=None) as page:
        for message_id in range(1, 600):
            await page.send(json.dumps({
                "id": message_id, "method": "Runtime.evaluate",
                "params": {"expression": "document.getElementById('out') ? "
                                         "document.getElementById('out').textContent : ''"}}))
            while True:
                answer = json.loads(await page.recv())
                if answer.get("id") == message_id:
                    break
            text = answer.get("result", {}).get("result", {}).get("value", "")
            if text.startswith("RESULT") or text.startswith("ERROR"):
                return text
            await asyncio.sleep(0.1)
    return "TIMEOUT"


def main():
    url, profile = sys.argv[1], sys.argv[2]
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile, "--remote-debugging-port=0", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        targets = []
        while not [t for t in targets if t.get("type") == "page"] and time.monotonic() < deadline:
            time.sleep(0.05)
            targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json" % port))
        page = [t for t in targets if t.get("type") == "page"][0]
        print(asyncio.run(read_out(page["webSocketDebuggerUrl"])))
    finally:
        browser.terminate()
        browser.wait(timeout=30)


main()
