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


def debugging_port(port_file, deadline):
    """The port Chromium wrote into its DevToolsActivePort file; the file may exist a moment
    before its first line does."""
    while time.monotonic() < deadline:
        try:
            with open(port_file) as port_text:
                words = port_text.read().split()
            if words:
                return words[0]
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise SystemExit("ERROR Chromium wrote no debugging port")


def page_targets(port):
    try:
        return json.load(urllib.request.urlopen("http://127.0.0.1:%s/json" % port))
    except OSError:
        return []  # the debugging server is not answering yet


def main():
    url, profile = sys.argv[1], sys.argv[2]
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile, "--remote-debugging-port=0", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        port = debugging_port(os.path.join(profile, "DevToolsActivePort"), deadline)
        pages = []
        while not pages and time.monotonic() < deadline:
            time.sleep(0.05)
            pages = [t for t in page_targets(port) if t.get("type") == "page"]
        if not pages:
            raise SystemExit("ERROR Chromium showed no page")
        page = pages[0]
        print(asyncio.run(read_out(page["webSocketDebuggerUrl"])))
    finally:
        browser.terminate()
        browser.wait(timeout=30)


main()
