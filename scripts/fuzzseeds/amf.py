"""AMF0 and AMF3 values, and the AMF messages of an RTMP session."""
import struct


def amf_string(text):
    data = text.encode()
    return b"\x02" + struct.pack(">H", len(data)) + data


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def amf_bool(value):
    return b"\x01" + (b"\x01" if value else b"\x00")


AMF_NULL = b"\x05"


def bare_name(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def amf_object(members):
    body = b"".join(bare_name(k) + v for k, v in members)
    return b"\x03" + body + b"\x00\x00\x09"


def amf_ecma_array(members):
    body = b"".join(bare_name(k) + v for k, v in members)
    return b"\x08" + struct.pack(">I", len(members)) + body + b"\x00\x00\x09"


def amf_strict_array(values):
    return b"\x0a" + struct.pack(">I", len(values)) + b"".join(values)


def amf_date(ms):
    return b"\x0b" + struct.pack(">d", ms) + b"\x00\x00"


def amf_long_string(text):
    data = text.encode()
    return b"\x0c" + struct.pack(">I", len(data)) + data


CONNECT_OBJECT = amf_object([
    ("app", amf_string("live")),
    ("flashVer", amf_string("LNX 9,0,124,2")),
    ("tcUrl", amf_string("rtmp://127.0.0.1:1935/live")),
    ("fpad", amf_bool(False)),
    ("audioCodecs", amf_number(3575)),
    ("videoCodecs", amf_number(252)),
    ("objectEncoding", amf_number(0)),
])
CONNECT_COMMAND = amf_string("connect") + amf_number(1) + CONNECT_OBJECT
RESULT_COMMAND = (amf_string("_result") + amf_number(1) +
                  amf_object([("fmsVer", amf_string("FMS/3,0,1,123")), ("capabilities", amf_number(31))]) +
                  amf_object([("level", amf_string("status")),
                              ("code", amf_string("NetConnection.Connect.Success")),
                              ("description", amf_string("Connection succeeded.")),
                              ("objectEncoding", amf_number(0))]))
ON_STATUS = (amf_string("onStatus") + amf_number(0) + AMF_NULL +
             amf_object([("level", amf_string("status")), ("code", amf_string("NetStream.Play.Start")),
                         ("description", amf_string("Start live"))]))
META_DATA = amf_string("onMetaData") + amf_ecma_array([("width", amf_number(160)), ("height", amf_number(120)),
                                                        ("audiocodecid", amf_number(10))])


def amf3_u29(value):
    if value < 0x80:
        return bytes([value])
    if value < 0x4000:
        return bytes([(value >> 7) | 0x80, value & 0x7F])
    if value < 0x200000:
        return bytes([(value >> 14) | 0x80, ((value >> 7) & 0x7F) | 0x80, value & 0x7F])
    return bytes([(value >> 22) | 0x80, ((value >> 15) & 0x7F) | 0x80, ((value >> 8) & 0x7F) | 0x80, value & 0xFF])


def amf3_string_body(text):
    data = text.encode()
    return amf3_u29((len(data) << 1) | 1) + data


AMF3_VALUES = {
    "integer": b"\x04" + amf3_u29(300),
    "double": b"\x05" + struct.pack(">d", 2.5),
    "string": b"\x06" + amf3_string_body("live"),
    "true": b"\x03",
    "null": b"\x01",
    # A dense array of two values and an associative part "a" -> 1, ended by the empty string.
    "array": b"\x09" + amf3_u29((2 << 1) | 1) + amf3_string_body("a") + b"\x04\x01\x01" + b"\x04\x02" + b"\x06" +
             amf3_string_body("x"),
    # A dynamic anonymous object with one member, then a reference back to the string "app".
    "object": b"\x0a\x0b\x01" + amf3_string_body("app") + b"\x06" + amf3_string_body("live") + b"\x01",
    "date": b"\x08\x01" + struct.pack(">d", 1.6e12),
    "bytearray": b"\x0c" + amf3_u29((3 << 1) | 1) + b"abc",
}
