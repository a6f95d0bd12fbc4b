#!/usr/bin/python3
"""Rounds of a browser playing a recorded file that ffmpeg serves as fast as it can.

Starts the supervisor from a build folder (CalvaneMaster and CalvaneCore, two workers, console
log) on loopback ports, and in each round lets ffmpeg serve a file (H.264 with a key frame every
second, and AAC; ten seconds unless --seconds says otherwise) with -listen while one browser
plays it through the supervisor. A round loses a configuration when the browser's first video
frame is not the AVC configuration or its first audio frame is not the AAC configuration. Prints
each round with the pictures the browser got (video frames of AVC NAL units), the time stamp of
the last one, and the workers' drop lines of that round, then the count of rounds that lost a
configuration and of rounds that got no picture.

With --lag, the browser lags as one that cannot keep up: with a small receive buffer, it asks for
12 echoes of 1 MiB before it plays, which the worker writes before any media, so that the media
waits in the worker's queues behind them; it reads nothing more until ffmpeg has served the whole
file, then reads everything. A lagging round whose worker logged no video drop is marked.

    scripts/burst-rounds.py build/release [--rounds 10] [--seconds 10] [--lag]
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


def make_file(path, seconds):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                    "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                    "-sc_threshold", "0", "-c:a", "aac", "-f", "flv", path], check=True)


async def play(wsport, url, server, lag, seconds):
    """The first two bytes of the first video and audio bodies, the counts of each, and the
    pictures (count and last time stamp)."""
    firsts = {}
    counts = {3: 0, 4: 0}
    pictures = {"count": 0, "last": None}
    # A short receive queue and a small socket buffer: a lagging browser stops reading from its
    # socket as it falls behind.
    async with websockets.connect(f"ws://127.0.0.1:{wsport}/", max_size=None, max_queue=1 if lag else 32,
                                  ping_interval=None if lag else 20) as browser:
        if lag:
            browser.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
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
        if lag:
            echo = json.dumps({"type": "WSFunc", "method": "echo", "filler": "x" * (1 << 20)})
            for _ in range(12):
                await browser.send(echo)
        await browser.send(json.dumps({"type": "NSFunc", "nsId": "s", "method": "play", "streamName": "recorded"}))
        if lag:
            deadline = time.monotonic() + 30
            while server.poll() is None and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
            await asyncio.sleep(1)
        # Everything the worker sends, until nothing more comes for 3 s.
        deadline = time.monotonic() + seconds * 2 + (30 if lag else 0)
        while time.monotonic() < deadline:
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
            if kind == 4 and len(body) >= 2 and body[1] == 1:
                pictures["count"] += 1
                pictures["last"] = timestamp
    return firsts, counts, pictures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="folder whose supervisor/ and bridge/ hold the two programs")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seconds", type=int, default=10, help="length of the file")
    parser.add_argument("--lag", action="store_true", help="the browser lags behind the stream")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="burst-rounds-")
    try:
        for program in ("supervisor/CalvaneMaster", "bridge/CalvaneCore"):
            shutil.copy(os.path.join(options.build, program), folder)
        wsport, httpport = free_port(), free_port()
        with open(os.path.join(folder, "config.ini"), "w") as config:
            config.write(CONFIG.format(wsport=wsport, httpport=httpport, corebase=wsport + 100))
        recorded = os.path.join(folder, "recorded.flv")
        make_file(recorded, options.seconds)
        log_path = os.path.join(folder, "supervisor.log")
        with open(log_path, "wb") as log:
            supervisor = subprocess.Popen([os.path.join(folder, "CalvaneMaster"), "-b"], cwd=folder, stdout=log,
                                          stderr=subprocess.STDOUT)
        try:
            if not wait_until(lambda: listens(wsport), 20):
                sys.exit("the supervisor did not listen")
            time.sleep(3)  # both workers ready
            lost = 0
            blind = 0
            for round_number in range(1, options.rounds + 1):
                port = free_port()
                server = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", recorded, "-c",
                                           "copy", "-f", "flv", "-listen", "1",
                                           f"rtmp://127.0.0.1:{port}/live/recorded"])
                wait_until(lambda: listens(port), 10)
                log_start = os.path.getsize(log_path)
                firsts, counts, pictures = asyncio.run(play(wsport, f"rtmp://127.0.0.1:{port}/live", server,
                                                            options.lag, options.seconds))
                server.kill()
                server.wait()
                time.sleep(1.5)  # the drop lines' held-back counts
                with open(log_path, errors="replace") as log:
                    log.seek(log_start)
                    drops = [line.strip() for line in log if "ropped" in line and "frames" in line]
                lost_here = firsts.get(4) != "1700" or firsts.get(3) != "af00"
                no_video_drop = options.lag and not any("video frames" in line for line in drops)
                lost += lost_here
                blind += pictures["count"] == 0
                print(f"round {round_number}: first video {firsts.get(4)}, first audio {firsts.get(3)}, "
                      f"{counts[4]} video and {counts[3]} audio frames, {pictures['count']} pictures, "
                      f"the last at {pictures['last']} ms{' LOST A CONFIGURATION' if lost_here else ''}"
                      f"{' NO VIDEO DROP' if no_video_drop else ''}")
                for line in drops:
                    print("    " + line)
            print(f"{lost} of {options.rounds} rounds lost a configuration, {blind} got no picture")
        finally:
            supervisor.terminate()
            supervisor.wait(timeout=30)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
