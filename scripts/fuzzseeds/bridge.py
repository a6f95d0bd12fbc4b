"""Seeds of the worker's fuzz targets: the text and binary messages of a browser session, call
arguments from a server, and the audio a server sends to the premix path."""
import json
import struct

from fuzzseeds import media
from fuzzseeds.amf import (AMF3_VALUES, AMF_NULL, CONNECT_OBJECT, amf_bool, amf_date, amf_ecma_array,
                           amf_long_string, amf_number, amf_object, amf_strict_array, amf_string, bare_name)

BRIDGE = "bridge/fuzz/seeds/"

# ---- Text messages --------------------------------------------------------------------------


def text(message):
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()


CONNECT = {"type": "NCFunc", "method": "connect", "url": "rtmp://127.0.0.1:1935/live?ticket=a1",
           "params": ["user", 7, {"room": "a"}]}
CALL = {"type": "NCFunc", "method": "call", "method-name": "add", "responderId": "r1", "params": [1, 2]}
STREAM_SEND = {"type": "NSFunc", "nsId": "s2", "method": "send", "method-name": "@setDataFrame", "timestamp": 0,
               "params": ["onMetaData", {"audiocodecid": 11, "audiosamplerate": 16000}]}

# What a page sends over one session, in order: the WebSocket's own functions, a connection,
# a call, a shared object and a stream that plays and one that publishes.
SESSION = [
    {"type": "WSFunc", "method": "info"},
    {"type": "WSFunc", "method": "startHeartbeat", "value": True},
    {"type": "WSFunc", "method": "WantPremixedAudio", "value": True, "PremixCodec": "Opus"},
    {"type": "WSFunc", "method": "fragmentVideoPacket", "value": "TRUE"},
    {"type": "WSFunc", "method": "allowPacketDrop", "value": False},
    CONNECT,
    CALL,
    {"type": "NCFunc", "method": "createAndConnectSharedObject", "soName": "room", "persistence": False},
    {"type": "SOFunc", "name": "room", "method": "connect"},
    {"type": "NCFunc", "method": "createNetStream", "nsId": "s1"},
    {"type": "NSFunc", "nsId": "s1", "method": "setBufSize", "audioFrameCount": 4, "videoFrameCount": "8"},
    {"type": "NSFunc", "nsId": "s1", "method": "play", "streamName": "camera", "start": -2, "length": -1,
     "reset": 1, "MinFrameDuration": 20, "WantRawData": "false"},
    {"type": "NSFunc", "nsId": "s1", "method": "receiveVideo", "action": False},
    {"type": "NSFunc", "nsId": "s1", "method": "pause", "pause": True},
    {"type": "NCFunc", "method": "createNetStream", "nsId": "s2"},
    {"type": "NSFunc", "nsId": "s2", "method": "publish", "streamName": "microphone"},
    STREAM_SEND,
    {"type": "WSFunc", "method": "echoThreaded", "echoCount": "3"},
    {"type": "SOFunc", "name": "room", "method": "close"},
    {"type": "NCFunc", "method": "destroyNetStream", "nsId": "s2"},
    {"type": "NCFunc", "method": "close"},
]


def browser_text_seeds():
    seeds = {"session-%02d-%s-%s" % (index, message["type"], message["method"]): text(message)
             for index, message in enumerate(SESSION)}
    seeds["comments-and-texts"] = (b'/* page */ {"type":"WSFunc","method":"echo", // echo\n'
                                   b'"echoCount":"12","value":"TRUE","nsId":7,"z":[1.5e3,null,{"a":"\\u00e9\\ud834'
                                   b'\\udd1e"}]}')
    seeds["numbers-at-the-limits"] = (b'{"type":"NSFunc","method":"setBufSize","echoCount":-2147483648,'
                                      b'"value":4294967295,"nsId":18446744073709551615}')
    return {BRIDGE + "browser_text_fuzz": seeds}


def json_to_amf_seeds():
    every_kind = [None, True, False, 0, -1, 2147483647, -2147483649, 3000000000, 18446744073709551615, 2.5, -1e300,
                  "text", "\u00e9\U0001D11E", "", [], {}, [1, [2, [3, {"deep": [None]}]]], {"b": 1, "a": {"c": None}}]
    return {
        BRIDGE + "json_to_amf_fuzz": {
            "call": text(CALL),
            "connect-arguments": text(CONNECT),
            "stream-send": text(STREAM_SEND),
            "every-kind": text({"type": "NCFunc", "method": "call", "method-name": "kinds", "params": every_kind}),
            "params-object": text({"type": "NCFunc", "method": "call", "method-name": "named",
                                   "params": {"z": 1, "a": "x", "m": [True, None]}}),
        },
    }


# ---- Binary messages ------------------------------------------------------------------------


def browser_frame(kind, timestamp, name, payload):
    """type, timestamp, name length and name, then the payload (an FLV tag body)."""
    name = name.encode()
    return struct.pack(">BII", kind, timestamp, len(name)) + name + payload


def browser_frame_seeds():
    speex = media.speex_packets()
    video = media.h264_tags("32x32", ["-crf", "40"], 3, group=3)
    return {
        BRIDGE + "browser_frame_fuzz": {
            "speex-audio": browser_frame(3, 20, "s2", speex[1]),
            "avc-sequence-header": browser_frame(4, 0, "s2", video[0]),
            "avc-key-frame": browser_frame(4, 0, "s2", video[1]),
            "avc-inter-frame": browser_frame(4, 40, "s2", video[2]),
            "name-past-the-end": struct.pack(">BII", 4, 80, 0xFFFFFFF0) + b"s2",
            "unsupported-type": browser_frame(5, 0, "s2", b""),
        },
    }


# ---- From the server ------------------------------------------------------------------------


def amf_to_json_seeds():
    info = amf_object([("level", amf_string("status")), ("code", amf_string("NetConnection.Connect.Success")),
                       ("description", amf_string("Connection succeeded.")),
                       ("data", amf_ecma_array([("version", amf_string("3,5,7,7009"))]))])
    return {
        BRIDGE + "amf_to_json_fuzz": {
            "status-object": AMF_NULL + info,
            "numbers-and-texts": amf_number(3) + amf_string("hello") + amf_bool(True) + amf_number(float("nan")),
            "nested-arrays": amf_strict_array([amf_number(1), amf_strict_array([amf_string("a"), AMF_NULL]),
                                               amf_ecma_array([("k", amf_object([("v", amf_number(2))]))])]),
            "date-undefined-long-string": amf_date(1.6e12) + b"\x06" + amf_long_string("y" * 70),
            "typed-object": b"\x10" + bare_name("Point") + bare_name("x") + amf_number(1) + b"\x00\x00\x09",
            # A reference (0x07) back to the first object.
            "reference": CONNECT_OBJECT + b"\x07\x00\x00",
            "amf3-values": b"".join(b"\x11" + value for value in AMF3_VALUES.values()),
        },
    }


# Records of the premix target: flags (bit 0 a gap before the message, bits 1-2 the premix
# rate), the message's 2-byte length and the message, an FLV audio tag body.
PREMIX_22050, PREMIX_48000, PREMIX_44100, PREMIX_11025 = 0, 2, 4, 6
GAP = 1


def premix_records(messages, flags):
    return b"".join(bytes([flag]) + struct.pack(">H", len(message)) + message for message, flag in zip(messages, flags))


def premix_seeds():
    speex = media.speex_packets()
    nelly = media.nelly_packets()
    opus = [b"\xc3" + packet for packet in media.opus_packets(2, "-b:a", "32k")]
    mp3 = [b"\x2f" + frame for frame in media.mp3_frames(44100, 2, "64k")]
    mulaw = [b"\x82" + packet for packet in media.g711_packets("pcm_mulaw")]
    return {
        BRIDGE + "premix_audio_path_fuzz": {
            "speex-with-gap": premix_records(speex[:6], [0, 0, GAP, 0, 0, GAP]),
            "nelly-rate-changes": premix_records(nelly[:6], [PREMIX_22050, PREMIX_48000, PREMIX_44100, PREMIX_11025,
                                                             PREMIX_48000, PREMIX_48000]),
            "opus-stereo-48000": premix_records(opus[:4], [PREMIX_48000] * 4),
            "mp3-44100-stereo": premix_records(mp3[:5], [PREMIX_44100, 0, 0, GAP, 0]),
            "mulaw": premix_records(mulaw[:3], [PREMIX_11025] * 3),
            "codec-switches": premix_records(speex[:2] + nelly[:2] + opus[:2] + mulaw[:1] + speex[2:3], [0] * 8),
        },
    }


def seeds():
    return {**browser_text_seeds(), **json_to_amf_seeds(), **browser_frame_seeds(), **amf_to_json_seeds(),
            **premix_seeds()}
