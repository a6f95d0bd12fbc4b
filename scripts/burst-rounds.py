#!/usr/bin/python3
"""Rounds of a browser playing a recorded file that ffmpeg serves as fast as it can.

Starts the supervisor from a build folder (CalvaneMaster and CalvaneCore, two workers, console
log) on loopback ports, and in each round lets ffmpeg serve a ten-second file (H.264 with a key
frame every second, and AAC) with -listen while one browser plays it through the supervisor. A
round loses a configuration when the browser's first video frame is not the AVC configuration or
its first audio frame is not the AAC configuration. Prints each round with the workers' drop
lines of that round, then the count of rounds that lost one.

    scripts/burst-configuration-rounds.py build/release [--rounds 10]
"""

import argparse
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import websockets

CONFIG = """[Global]
wsport={wsport}
httpport={httpport}
coreBasePort={corebase}
[LoadControl]
MinUnderloadedCores=2
MaxConnections=50
[Logging]
logLevel=2
[AccessControl]
RtmpFilterString=^rtmp://127\\.0\\.0\\.1:[0-9]+/
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listens(port):
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def make_file(path):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                    "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                    "-sc_threshold", "0", "-c:a", "aac", "-f", "flv", path], check=True)


async def play(wsport, url):
    """The first two bytes of the first video and audio bodies, and the counts of each."""
    firsts = {}
    counts = {3: 0, 4: 0}
    async with websockets.connect(f"ws://127.0.0.1:{wsport}/", max_size=None) as browser:
        async def wait_for(type_, method):
            while True:
                message = await asyncio.wait_for(browser.recv(), timeout=10)
                if isinstance(message, str):
                    answer = json.loads(message)
                    if answer.get("type") == type_ and answer.get("method") == method:
                        return answer

        await browser.send(json.dumps({"type": "NCFunc", "method": "connect", "url": url}))
        await wait_for("NCSink", "onStatus")
        await browser.send(json.dumps({"type": "NCFunc", "method": "createNetStream", "nsId": "s"}))
        await wait_for("NsSync", "onStatus")
        await browser.send(json.dumps({"type": "NSFunc", "nsId": "s", "method": "play", "streamName": "recorded"}))
        deadline = time.monotonic() + 20
        last = {3: 0, 4: 0}
        while time.monotonic() < deadline and min(last.values()) < 9900:
            try:
                message = await asyncio.wait_for(browser.recv(), timeout=3)
            except asyncio.TimeoutError:
                break
            if isinstance(message, str):
                continue
            kind = message[0]
            timestamp = int.from_bytes(message[1:5], "big")
            name_length = int.from_bytes(message[5:9], "big")
            body = message[9 + name_length:]
            if kind in counts:
                counts[kind] += 1
                firsts.setdefault(kind, body[:2].hex())
                last[kind] = max(last[kind], timestamp)
    return firsts, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="folder whose supervisor/ and bridge/ hold the two programs")
    parser.add_argument("--rounds", type=int, default=10)
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="burst-rounds-")
    try:
        for program in ("supervisor/CalvaneMaster", "bridge/CalvaneCore"):
            shutil.copy(os.path.join(options.build, program), folder)
        wsport, httpport = free_port(), free_port()
        with open(os.path.join(folder, "config.ini"), "w") as config:
            config.write(CONFIG.format(wsport=wsport, httpport=httpport, corebase=wsport + 100))
        recorded = os.path.join(folder, "recorded.flv")
        make_file(recorded)
        log_path = os.path.join(folder, "supervisor.log")
        with open(log_path, "wb") as log:
            supervisor = subprocess.Popen([os.path.join(folder, "CalvaneMaster"), "-b"], cwd=folder, stdout=log,
                                          stderr=subprocess.STDOUT)
        try:
            if not wait_until(lambda: listens(wsport), 20):
                sys.exit("the supervisor did not listen")
            time.sleep(3)  # both workers ready
            lost = 0
            for round_number in range(1, options.rounds + 1):
                port = free_port()
                server = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", recorded, "-c",
                                           "copy", "-f", "flv", "-listen", "1",
                                           f"rtmp://127.0.0.1:{port}/live/recorded"])
                wait_until(lambda: listens(port), 10)
                log_start = os.path.getsize(log_path)
                firsts, counts = asyncio.run(play(wsport, f"rtmp://127.0.0.1:{port}/live"))
                server.kill()
                server.wait()
                time.sleep(1.5)  # the drop lines' held-back counts
                with open(log_path, errors="replace") as log:
                    log.seek(log_start)
                    drops = [line.strip() for line in log if "ropped" in line and "frames" in line]
                lost_here = firsts.get(4) != "1700" or firsts.get(3) != "af00"
                lost += lost_here
                print(f"round {round_number}: first video {firsts.get(4)}, first audio {firsts.get(3)}, "
                      f"{counts[4]} video and {counts[3]} audio frames{' LOST A CONFIGURATION' if lost_here else ''}")
                for line in drops:
                    print("    " + line)
            print(f"{lost} of {options.rounds} rounds lost a configuration")
        finally:
            supervisor.terminate()
            supervisor.wait(timeout=30)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
