#!/usr/bin/python3
"""Figures of the hand-over on loopback, for a build's CalvaneMaster and CalvaneCore.

  handover-figures.py stalled BUILD      two idle workers, one stopped (SIGSTOP), 8 browsers
                                         opened 0.25 s apart: how many got nothing (no answer,
                                         no close, no reset) within 12 s of opening
  handover-figures.py descriptors BUILD  800 browsers, each connecting to a local nginx-rtmp,
                                         under an open-file limit of 512 (MaxConnections 1000,
                                         MaxCoreCount 2): each worker's peak of open descriptors

BUILD is a Release build folder (bridge/CalvaneCore, supervisor/CalvaneMaster). Every run
ends within about two minutes; everything listens and connects on 127.0.0.1 only (the
supervisor's WebSocket port listens on every IPv4 address, as it always does).
"""

import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listing:
            found += [int(child) for child in listing.read().split()]
    return found


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class Supervisor:
    def __init__(self, build, folder, settings, descriptor_limit=None):
        shutil.copy(os.path.join(build, "supervisor", "CalvaneMaster"), folder)
        shutil.copy(os.path.join(build, "bridge", "CalvaneCore"), folder)
        self.ws_port = free_port()
        with open(os.path.join(folder, "config.ini"), "w") as config:
            config.write(f"[Global]\nwsport={self.ws_port}\nhttpport={free_port()}\n{settings}")
        self.log_path = os.path.join(folder, "out.log")
        limit = None
        if descriptor_limit:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(["./CalvaneMaster", "-b"], cwd=folder, stdout=log,
                                            stderr=subprocess.STDOUT, preexec_fn=limit)

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def wait_until_serving(self, workers):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if "Browsers connect to" in self.log() and len(children(self.process.pid)) >= workers:
                return children(self.process.pid)
            time.sleep(0.1)
        raise RuntimeError("the supervisor did not start:\n" + self.log()[-3000:])

    def stop(self):
        for worker in children(self.process.pid):
            os.kill(worker, signal.SIGCONT)
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def stalled(build, folder):
    supervisor = Supervisor(build, folder, "[LoadControl]\nMinUnderloadedCores=2\nMaxCoreCount=2\n"
                            "MaxConnections=50\n[Performance]\nHttpConnectionTimeout=1000\n")
    try:
        workers = supervisor.wait_until_serving(2)
        time.sleep(3)  # both report as idle
        os.kill(workers[0], signal.SIGSTOP)
        browsers = []
        for _ in range(8):
            browser = socket.create_connection(("127.0.0.1", supervisor.ws_port))
            browser.sendall(UPGRADE)
            browsers.append((time.monotonic(), browser))
            time.sleep(0.25)
        outcomes = []
        for opened, browser in browsers:
            browser.settimeout(max(0.0, opened + 12 - time.monotonic()) or 0.001)
            try:
                outcomes.append("answered" if browser.recv(512) else "closed")
            except socket.timeout:
                outcomes.append("nothing")
            except ConnectionResetError:
                outcomes.append("reset")
            browser.close()
        print(f"stalled worker: {outcomes.count('nothing')} of 8 browsers got nothing within 12 s "
              f"({outcomes.count('answered')} answered, {outcomes.count('closed')} closed, "
              f"{outcomes.count('reset')} reset)")
    finally:
        supervisor.stop()


def start_nginx(folder, port):
    with open(os.path.join(folder, "nginx.conf"), "w") as config:
        config.write("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                     "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 8192;\n"
                     f"pid {folder}/nginx.pid;\nerror_log {folder}/nginx-error.log warn;\n"
                     "events { worker_connections 4096; }\n"
                     f"rtmp {{ server {{ listen 127.0.0.1:{port}; application live {{ live on; }} }} }}\n")
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", folder, "-c", os.path.join(folder, "nginx.conf")])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return nginx
        except OSError:
            time.sleep(0.1)
    nginx.kill()
    raise RuntimeError("nginx did not start")


async def browser(ws_port, rtmp_url, hold_until, tally):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{ws_port}/", open_timeout=20, close_timeout=2,
                                      max_size=None) as connection:
            tally["served"] += 1
            await connection.send(json.dumps({"type": "NCFunc", "method": "connect", "url": rtmp_url}))
            while time.monotonic() < hold_until:
                try:
                    text = await asyncio.wait_for(connection.recv(), max(0.1, hold_until - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                if isinstance(text, str) and "NetConnection.Connect.Success" in text:
                    tally["rtmp"] += 1
                elif isinstance(text, str) and "NetConnection.Connect.Failed" in text:
                    tally["rtmp failed"] += 1
    except Exception:
        tally["refused"] += 1


def descriptors(build, folder):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    rtmp_port = free_port()
    nginx = start_nginx(folder, rtmp_port)
    supervisor = Supervisor(build, folder, "[LoadControl]\nMinUnderloadedCores=2\nMaxCoreCount=2\n"
                            "MaxConnections=1000\n[AccessControl]\n"
                            f"RtmpFilterString=^rtmp://127\\.0\\.0\\.1:{rtmp_port}/\n", descriptor_limit=512)
    peaks = {}
    sampling = True

    def sample():
        while sampling:
            for worker in children(supervisor.process.pid):
                peaks[worker] = max(peaks.get(worker, 0), open_descriptors(worker))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    try:
        supervisor.wait_until_serving(2)
        time.sleep(3)
        sampler.start()
        tally = {"served": 0, "rtmp": 0, "rtmp failed": 0, "refused": 0}
        hold_until = time.monotonic() + 30

        async def run_all():
            await asyncio.gather(*(browser(supervisor.ws_port, f"rtmp://127.0.0.1:{rtmp_port}/live",
                                           hold_until, tally) for _ in range(800)))

        asyncio.run(run_all())
        sampling = False
        sampler.join()
        print("descriptors of 512: " + ", ".join(f"worker {pid}: peak {peak}" for pid, peak in sorted(peaks.items()))
              + f"; browsers: {tally['served']} served, {tally['refused']} refused, {tally['rtmp']} RTMP connected, "
              f"{tally['rtmp failed']} RTMP connects failed")
        log = supervisor.log()
        print(f"worker refusals logged: {log.count('descriptors left under the open-file limit')}, "
              f"'Too many open files': {log.count('Too many open files')}")
    finally:
        sampling = False
        if sampler.is_alive():
            sampler.join()
        supervisor.stop()
        nginx.terminate()
        nginx.wait(10)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("stalled", "descriptors"):
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as run_folder:
        (stalled if sys.argv[1] == "stalled" else descriptors)(os.path.abspath(sys.argv[2]), run_folder)
