"""Media made by ffmpeg from its fixed test sources, and the readers that take the packets out of
what it writes (FLV tags, Ogg packets, MPEG audio frames). Single-threaded and bit-exact, so the
bytes are the same on every run with the same ffmpeg build."""
import struct
import subprocess

FLV_AUDIO = 8
FLV_VIDEO = 9


def encode(inputs, outputs):
    """ffmpeg's output on stdout for the input options `inputs` and output options `outputs`
    (which name the format)."""
    command = (["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"] + inputs +
               ["-threads", "1", "-flags", "+bitexact", "-fflags", "+bitexact", "-map_metadata", "-1"] + outputs +
               ["pipe:1"])
    return subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout


def lavfi(source, seconds):
    return ["-f", "lavfi", "-i", f"{source}:d={seconds}"]


def flv_tags(data):
    """(tag type, timestamp, body) of each tag of an FLV file."""
    tags = []
    at = struct.unpack(">I", data[5:9])[0] + 4
    while at + 11 <= len(data):
        kind = data[at]
        size = int.from_bytes(data[at + 1:at + 4], "big")
        timestamp = int.from_bytes(data[at + 4:at + 7], "big") | data[at + 7] << 24
        tags.append((kind, timestamp, data[at + 11:at + 11 + size]))
        at += 11 + size + 4
    return tags


def flv_audio_bodies(data):
    """The audio tag bodies of an FLV file, each with its FLV audio header byte."""
    return [body for kind, _, body in flv_tags(data) if kind == FLV_AUDIO]


def ogg_packets(data):
    """The packets of an Ogg file after its two header packets (for Ogg Opus: the audio)."""
    packets = []
    pending = b""
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segment_count = data[at + 26]
        lacing = data[at + 27:at + 27 + segment_count]
        at += 27 + segment_count
        for length in lacing:
            pending += data[at:at + length]
            at += length
            if length < 255:
                packets.append(pending)
                pending = b""
    return packets[2:]


MPEG_BITRATES = {  # kbit/s by bitrate index: MPEG-1 Layer III, then MPEG-2 and 2.5 Layer III
    1: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
    2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
}
MPEG_RATES = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}


def mpeg_frames(data):
    """The Layer III frames of an MPEG audio stream without tags, each with its header."""
    frames = []
    at = 0
    while at + 4 <= len(data):
        header = struct.unpack(">I", data[at:at + 4])[0]
        version = (header >> 19) & 3
        bitrate = MPEG_BITRATES[1 if version == 3 else 2][(header >> 12) & 15]
        rate = MPEG_RATES[version][(header >> 10) & 3]
        samples = 1152 if version == 3 else 576
        length = samples * bitrate * 125 // rate + ((header >> 9) & 1)
        frames.append(data[at:at + length])
        at += length
    return frames
