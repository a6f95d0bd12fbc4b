"""Seeds of the supervisor's fuzz targets: the texts of control requests, lines of the kernel's
TCP tables and the load report areas that workers write."""
import base64
import json
import struct

SUPERVISOR = "supervisor/fuzz/seeds/"


def basic(user, password):
    return b"Basic " + base64.b64encode(f"{user}:{password}".encode())


# The target reads each text as a request target, a form body, an Authorization value and a
# Host value; the configured credentials are ops and secret.
CONTROL_TEXTS = {
    "health-check": b"/healthCheck",
    "launch-repackager": b"/LaunchRepackager?url=rtmp://127.0.0.1:1935/live/s1?token=x&ticket=T-42%20a&",
    "launch-republisher": b"/LaunchRepublisher?rtmp-url=rtmps://box.example:443/app&&stream",
    "log-level-form": b"username=ops&password=secret&logLevel=debug",
    "terminate-core-form": b"username=ops&password=secret&PID= +4321x",
    "basic-credentials": basic("ops", "secret"),
    "basic-with-blanks": b"basic \t" + base64.b64encode(b"ops:secret:more") + b" \t",
    "host-with-port": b"box.example:8080",
}

PORT_TABLE_LINES = {
    "heading": b"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
    "ipv4-listening": b"   0: 0100007F:2329 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
                      b"41325 1 0000000000000000 100 0 0 10 0",
    "ipv6-established": b"   3: 0000000000000000FFFF00000100007F:B5E2 0000000000000000FFFF00000100007F:0780 01 "
                        b"00000000:00000000 02:0000039A 00000000  1000        0 41877 2 0000000000000000 20 4 30 "
                        b"10 -1",
}


def report_area(connections, max_connections):
    """A worker's report area as the worker writes it: the tick and the connection count, the
    details' length and the details as JSON, in an area sized for `max_connections`."""
    details = {"pid": 4321, "cC": len(connections)}
    if connections:
        details["c"] = connections
    blob = json.dumps(details, separators=(",", ":"), sort_keys=True).encode()
    area = struct.pack("<QQI", 123456789, len(connections), len(blob)) + blob
    return area + bytes(max_connections * 250 + 216 - len(area))


def connection(url, web_socket_ms, rtmp_ms):
    return {"wT": web_socket_ms, "rT": rtmp_ms, "url": url, "soC": 1, "nsC": 2, "wsU": 48213, "wsD": 1022,
            "rU": 1301, "rD": 912004}


def seeds():
    return {
        SUPERVISOR + "supervisor_control_request_fuzz": CONTROL_TEXTS,
        SUPERVISOR + "supervisor_port_table_fuzz": PORT_TABLE_LINES,
        SUPERVISOR + "supervisor_report_details_fuzz": {
            "no-connections": report_area([], 1),
            "two-connections": report_area([connection("rtmp://127.0.0.1:1935/live", 5021, 4800),
                                            connection("rtmps://box.example/app/room?x=1", 120, -1)], 2),
        },
    }
