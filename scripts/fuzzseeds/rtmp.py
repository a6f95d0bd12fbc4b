"""Seeds of the RTMP SDK's fuzz targets: AMF values, commands, shared objects, chunk streams
and RTMPT requests and replies."""
import struct

from fuzzseeds.amf import (AMF3_VALUES, AMF_NULL, CONNECT_COMMAND, CONNECT_OBJECT, META_DATA, ON_STATUS,
                           RESULT_COMMAND, amf_bool, amf_date, amf_ecma_array, amf_long_string, amf_number,
                           amf_object, amf_strict_array, amf_string, bare_name)


def so_event(kind, payload):
    return bytes([kind]) + struct.pack(">I", len(payload)) + payload


def so_body(name, version, flags, events):
    return bare_name(name) + struct.pack(">III", version, flags, 0) + b"".join(events)


SO_USE_SUCCESS = so_body("room", 1, 0, [
    so_event(11, b""),  # use success
    so_event(4, bare_name("a") + amf_number(1) + bare_name("b") + amf_string("x")),  # change
    so_event(5, bare_name("a")),  # success
    so_event(6, amf_string("chat") + amf_string("hello")),  # send message
    so_event(7, bare_name("SharedObject.NoWriteAccess") + bare_name("error")),  # status
    so_event(8, b""),  # clear
    so_event(9, bare_name("b")),  # remove
])
SO_CLIENT_REQUESTS = so_body("room", 0, 2, [
    so_event(1, b""),  # use
    so_event(3, bare_name("a") + amf_object([("x", amf_number(1))])),  # request change
    so_event(10, bare_name("a")),  # request remove
    so_event(2, b""),  # release
])


def chunk(fmt, stream_id, header, payload=b""):
    return bytes([(fmt << 6) | stream_id]) + header + payload


def type0(timestamp, length, kind, stream):
    return struct.pack(">I", timestamp)[1:] + struct.pack(">I", length)[1:] + bytes([kind]) + struct.pack("<I", stream)


def type1(delta, length, kind):
    return struct.pack(">I", delta)[1:] + struct.pack(">I", length)[1:] + bytes([kind])


def type2(delta):
    return struct.pack(">I", delta)[1:]


def chunk_stream():
    """Messages in 128-byte chunks using every header format, a set chunk size, an abort and
    a large chunk stream id."""
    out = b""
    out += chunk(0, 2, type0(0, 4, 1, 0), struct.pack(">I", 4096))  # set chunk size 4096
    out += chunk(0, 2, type0(0, 4, 5, 0), struct.pack(">I", 2500000))  # window size
    command = CONNECT_COMMAND
    out += chunk(0, 3, type0(0, len(command), 20, 0), command)
    audio = b"\xaf\x01" + bytes(range(40))
    out += chunk(0, 4, type0(10, len(audio), 8, 1), audio)
    out += chunk(1, 4, type1(23, len(audio), 8), audio)  # same stream, new length and type
    out += chunk(2, 4, type2(23), audio)  # only the timestamp delta
    out += chunk(3, 4, b"", audio)  # nothing but the basic header
    video = bytes(6000)  # larger than one 4096-byte chunk: a type 3 continuation
    out += chunk(0, 6, type0(40, len(video), 9, 1), video[:4096])
    out += chunk(3, 6, b"", video[4096:])
    out += chunk(0, 2, type0(0, 4, 2, 0), struct.pack(">I", 7))  # abort chunk stream 7
    # A 2-byte basic header (chunk stream 74) with a stream begin event.
    out += bytes([0 << 6 | 0, 10]) + type0(0, 6, 4, 0) + struct.pack(">HI", 0, 1)
    # A 3-byte basic header (chunk stream 320) with an extended timestamp.
    out += bytes([0 << 6 | 1, 0, 1]) + type0(0xFFFFFF, 3, 18, 1) + struct.pack(">I", 0x01000000) + amf_string("")
    return out


def pieces(data, size):
    """The input of the HTTP target: each piece of `size` bytes behind its length byte."""
    out = b""
    for at in range(0, len(data), size):
        piece = data[at:at + size]
        out += bytes([len(piece) - 1]) + piece
    return out


RTMPT_REQUESTS = (b"POST /fcs/ident2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n\x00"
                  b"POST /open/1 HTTP/1.1\r\nContent-Type: application/x-fcs\r\nContent-Length: 1\r\n\r\n\x00"
                  b"POST /send/KQ2mNJAaBMvnedhI/1 HTTP/1.1\r\nContent-Type: application/x-fcs\r\n"
                  b"Content-Length: 5\r\n\r\n\x03abcd"
                  b"POST /idle/KQ2mNJAaBMvnedhI/2 HTTP/1.1\r\nContent-Length: 1\r\n\r\n\x00"
                  b"POST /close/KQ2mNJAaBMvnedhI/3 HTTP/1.1\r\nContent-Length: 1\r\n\r\n\x00")
RTMPT_REPLIES = (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\nContent-Length: 17\r\n\r\nKQ2mNJAaBMvnedhI\n"
                 b"HTTP/1.1 200 OK\r\nServer: FlashCom/1.0\r\nContent-Type: application/x-fcs\r\n"
                 b"Connection: Keep-Alive\r\nContent-Length: 6\r\n\r\n\x01\x03abcd"
                 b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def so_file(name, version, slots):
    out = struct.pack(">HI", 3, version) + bare_name(name) + struct.pack(">I", len(slots))
    for slot_name, slot_version, value in slots:
        body = bare_name(slot_name) + value
        out += struct.pack(">I", slot_version) + bare_name(slot_name) + struct.pack(">II", len(body) + 4, len(body))
        out += body
    return out


def seeds():
    return {
        "rtmp/source/kelcalvane/fuzz/seeds/Amf0ValueFuzzer": {
            "connect-object": CONNECT_OBJECT,
            "number": amf_number(1935),
            "string": amf_string("NetConnection.Connect.Success"),
            "ecma-array": amf_ecma_array([("duration", amf_number(0)), ("encoder", amf_string("Lavf"))]),
            "strict-array": amf_strict_array([amf_number(1), amf_bool(True), AMF_NULL, b"\x06"]),
            "date": amf_date(1.6e12),
            "long-string": amf_long_string("x" * 40),
            "typed-object": b"\x10" + bare_name("Point") + bare_name("x") + amf_number(1) + b"\x00\x00\x09",
            "switch-to-amf3": b"\x11" + AMF3_VALUES["object"],
        },
        "rtmp/source/kelcalvane/fuzz/seeds/Amf3ValueFuzzer": AMF3_VALUES,
        "rtmp/source/kelcalvane/fuzz/seeds/UserArgumentsFuzzer": {
            "connect-arguments": amf_string("user") + amf_number(7) + amf_object([("room", amf_string("a"))]),
            "one-null": AMF_NULL,
        },
        # The first byte picks the message type: 7 an AMF0 command, 5 AMF0 data, 6 an AMF0 shared
        # object, 4 an AMF3 command, 0 audio.
        "rtmp/source/kelcalvane/fuzz/seeds/InterpreterFuzzer": {
            "connect": b"\x07" + CONNECT_COMMAND,
            "result": b"\x07" + RESULT_COMMAND,
            "call-with-answer": b"\x07" + amf_string("ping") + amf_number(4) + AMF_NULL + amf_number(1),
            "metadata": b"\x05" + META_DATA,
            "shared-object": b"\x06" + SO_USE_SUCCESS,
            "amf3-command": b"\x04\x00" + ON_STATUS,
            "audio": b"\x00\xaf\x01\x21\x10",
        },
        # The first byte tells the length of the createStream answer that follows; then the type
        # of the message (5 an AMF0 command, 4 AMF0 data, 1 video) and its body.
        "rtmp/source/kelcalvane/fuzz/seeds/NetStreamMessageFuzzer": {
            "on-status": bytes([len(AMF_NULL + amf_number(1))]) + AMF_NULL + amf_number(1) + b"\x05" + ON_STATUS,
            "metadata": bytes([len(AMF_NULL + amf_number(1))]) + AMF_NULL + amf_number(1) + b"\x04" + META_DATA,
            "play-command": bytes([len(AMF_NULL + amf_number(1))]) + AMF_NULL + amf_number(1) + b"\x05" +
                            amf_string("play") + amf_number(0) + AMF_NULL + amf_string("live") + amf_number(-2),
            "video": bytes([0]) + b"\x01\x17\x00\x00\x00\x00",
        },
        "rtmp/source/kelcalvane/fuzz/seeds/SharedObjectBodyFuzzer": {
            "server-events": SO_USE_SUCCESS,
            "client-requests": SO_CLIENT_REQUESTS,
            "amf3-server-events": b"\x00" + SO_USE_SUCCESS,
        },
        "rtmp/source/kelcalvane/fuzz/seeds/SharedObjectFileFuzzer": {
            "two-slots": so_file("room", 7, [("a", 3, amf_number(1)), ("topic", 5, amf_string("hello"))]),
            "empty": so_file("room", 1, []),
            "object-slot": so_file("room", 2, [("user", 2, amf_object([("name", amf_string("x"))]))]),
        },
        # The first byte sets the size of the pieces the stream is cut into.
        "rtmp/source/kelcore/fuzz/seeds/chunk_reader_fuzz": {
            "every-header-format": b"\xff" + chunk_stream(),
            "every-header-format-small-pieces": b"\x06" + chunk_stream(),
        },
        # The first byte chooses requests (even) or replies (odd).
        "rtmp/source/keltunneling/fuzz/seeds/http_packet_fuzz": {
            "rtmpt-requests": b"\x00" + pieces(RTMPT_REQUESTS, 64),
            "rtmpt-replies": b"\x01" + pieces(RTMPT_REPLIES, 64),
            "rtmpt-requests-small-pieces": b"\x00" + pieces(RTMPT_REQUESTS, 7),
        },
    }
