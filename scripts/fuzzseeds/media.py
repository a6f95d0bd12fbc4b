"""Seeds of the media module's fuzz targets: real Nellymoser, Speex, Opus, G.711, MP3, AAC and
H.264 made by ffmpeg, and PCM, each in the layout its target reads."""
import itertools
import math
import struct

from fuzzseeds import ffmpeg

MEDIA = "media/fuzz/seeds/"

# ---- Audio packets ------------------------------------------------------------------------

# ffmpeg's sources at a rate: a tone, and two tones with a little noise, speech-like enough to
# make the codecs use more of their modes.
TONE = "sine=f=440:r={rate}"
VOICE = "aevalsrc=0.4*sin(2*PI*220*t)+0.2*sin(2*PI*1750*t)+0.05*(random(0)-0.5):s={rate}"


def audio_input(source, rate, seconds):
    return ffmpeg.lavfi(source.format(rate=rate), seconds)


def flv_audio(source, codec, rate, channels, *options, seconds=0.5):
    """The FLV audio tag bodies (header byte first) of `seconds` of `source` in `codec`."""
    return ffmpeg.flv_audio_bodies(ffmpeg.encode(
        audio_input(source, rate, seconds),
        ["-c:a", codec, "-ar", str(rate), "-ac", str(channels), *options, "-f", "flv"]))


def nelly_packets(source=TONE, rate=22050):
    return flv_audio(source, "nellymoser", rate, 1)


def speex_packets(*options, source=TONE):
    return flv_audio(source, "libspeex", 16000, 1, *options)


def opus_packets(channels, *options, source=TONE, seconds=0.3):
    data = ffmpeg.encode(audio_input(source, 48000, seconds),
                         ["-c:a", "libopus", "-ac", str(channels), *options, "-f", "ogg"])
    return ffmpeg.ogg_packets(data)


def g711_packets(codec, count=4):
    """20 ms payloads of a tone in pcm_mulaw or pcm_alaw."""
    data = ffmpeg.encode(audio_input(TONE, 8000, 0.2), ["-c:a", codec, "-ar", "8000", "-ac", "1", "-f", codec[4:]])
    return [data[at:at + 160] for at in range(0, 160 * count, 160)]


def mp3_frames(rate, channels, bitrate, source=TONE, seconds=0.3):
    return ffmpeg.mpeg_frames(ffmpeg.encode(audio_input(source, rate, seconds), [
        "-c:a", "libmp3lame", "-ar", str(rate), "-ac", str(channels), "-b:a", bitrate, "-write_xing", "0",
        "-id3v2_version", "0", "-f", "mp3"]))


def aac_tags(rate, channels, bitrate="32k"):
    """The AudioSpecificConfig and the access units of AAC in FLV."""
    bodies = flv_audio(TONE, "aac", rate, channels, "-b:a", bitrate)
    config = next(body[2:] for body in bodies if body[1] == 0)
    units = [body[2:] for body in bodies if body[1] == 1]
    return config, units


def length_prefixed(payloads):
    """The decoder targets' input: each payload behind its 2-byte big-endian length."""
    return b"".join(struct.pack(">H", len(payload)) + payload for payload in payloads)


def bodies_only(tags, count):
    """The first `count` tag bodies without their FLV audio header byte."""
    return [tag[1:] for tag in tags[:count]]


def mp3_messages(frames, message_units):
    """The MP3 target's first way: a first byte without 0x40, then messages of 1 + 8 n bytes
    cut from the stream regardless of frame bounds, each behind its n."""
    stream = b"".join(frames)
    out = b"\x00"
    at = 0
    for units in itertools.cycle(message_units):
        if at >= len(stream):
            return out
        out += bytes([units]) + stream[at:at + 1 + 8 * units]
        at += 1 + 8 * units


def mp3_frame_bodies(frames):
    """The MP3 target's second way: three bytes that make the target write the frames' header
    again (version, bitrate, frequency, mode), then the bodies of four frames."""
    header = struct.unpack(">I", frames[0][:4])[0]
    versions = {3: 0, 2: 1, 0: 2}
    first = next(byte for byte in range(0xC0, 0x100)
                 if byte % 3 == versions[(header >> 19) & 3] and byte >> 7 == (header >> 16) & 1)
    second = next(byte for byte in range(0x100)
                  if 1 + byte % 14 == (header >> 12) & 15 and (byte >> 4) % 3 == (header >> 10) & 3)
    return bytes([first, second, header & 0xFF]) + b"".join(frame[4:] for frame in frames[:4])


def decoder_seeds():
    nelly = nelly_packets()
    speex = speex_packets()
    return {
        MEDIA + "nelly_decompressor_fuzz": {
            "tone-22050": length_prefixed(bodies_only(nelly, 8)),
            "voice-8000": length_prefixed(bodies_only(nelly_packets(VOICE, 8000), 8)),
            # 64 0 0: a whole block read from its start through the handle API as well.
            "one-block": b"\x40\x00\x00" + nelly[3][1:],
        },
        MEDIA + "speex_decompressor_fuzz": {
            "tone": length_prefixed(bodies_only(speex, 8)),
            "voice-two-frames-per-packet": length_prefixed(bodies_only(
                speex_packets("-frames_per_packet", "2", source=VOICE), 5)),
            "voice-vbr": length_prefixed(bodies_only(speex_packets("-vad", "1", "-dtx", "1", source=VOICE), 8)),
        },
        MEDIA + "opus_decompressor_fuzz": {
            "stereo-music-20ms": length_prefixed(opus_packets(2, "-b:a", "64k")[:6]),
            "mono-voice-silk": length_prefixed(opus_packets(1, "-application", "voip", "-b:a", "12k",
                                                            source=VOICE)[:6]),
            "stereo-hybrid-60ms": length_prefixed(opus_packets(2, "-application", "voip", "-b:a", "24k",
                                                               "-frame_duration", "60", source=VOICE)[:4]),
            "mono-lowdelay-120ms": length_prefixed(opus_packets(1, "-application", "lowdelay",
                                                                "-frame_duration", "120")[:2]),
        },
        MEDIA + "g711_decompressor_fuzz": {
            "mulaw-tone": length_prefixed(g711_packets("pcm_mulaw")),
            "alaw-tone-as-mulaw": length_prefixed(g711_packets("pcm_alaw", 2)),
        },
        MEDIA + "mp3_decoder_fuzz": {
            "mpeg1-44100-stereo": mp3_messages(mp3_frames(44100, 2, "64k")[:6], [52, 3, 26]),
            "mpeg2-22050-mono": mp3_messages(mp3_frames(22050, 1, "32k", source=VOICE)[:8], [12, 40]),
            "mpeg25-8000-mono": mp3_messages(mp3_frames(8000, 1, "8k", source=VOICE)[:10], [8, 0, 20]),
            "frames-mpeg1-48000": mp3_frame_bodies(mp3_frames(48000, 2, "128k")),
            "frames-mpeg2-24000": mp3_frame_bodies(mp3_frames(24000, 1, "64k", source=VOICE)),
            "frames-mpeg25-8000": mp3_frame_bodies(mp3_frames(8000, 1, "8k")),
        },
    }


# ---- PCM ------------------------------------------------------------------------------------

SAMPLE_FORMATS = {"int8": 0, "int16": 1, "int32": 2, "float": 3, "double": 4}
CONVERSION_RATES = [5512, 8000, 11025, 14700, 16000, 22050, 44100, 48000, 96000]
ENCODER_RATES = [11025, 22050, 44100, 48000, 96000]


def pcm(sample_format, channels, rate, frames, frequency=440.0):
    """A tone, louder on the first channel, as little-endian samples of `sample_format`."""
    out = b""
    for frame in range(frames):
        for channel in range(channels):
            value = math.sin(2 * math.pi * frequency * frame / rate) * (0.8 if channel == 0 else 0.3)
            if sample_format == "int8":
                out += struct.pack("<b", round(value * 127))
            elif sample_format == "int16":
                out += struct.pack("<h", round(value * 32767))
            elif sample_format == "int32":
                out += struct.pack("<i", round(value * 2147483647))
            elif sample_format == "float":
                out += struct.pack("<f", value)
            else:
                out += struct.pack("<d", value)
    return out


def conversion(source, target, piece, frames):
    """The conversion target's input: formats, channels and rates of both sides, the piece
    size, then PCM of the source side. `source` and `target` are (format, channels, rate)."""
    (in_format, in_channels, in_rate), (out_format, out_channels, out_rate) = source, target
    head = bytes([SAMPLE_FORMATS[in_format], SAMPLE_FORMATS[out_format], in_channels | out_channels << 2,
                  CONVERSION_RATES.index(in_rate), CONVERSION_RATES.index(out_rate), piece - 1])
    return head + pcm(in_format, in_channels, in_rate, frames)


def encoder_input(opus, rate, stereo, piece_unit, frames):
    """The encoder target's input: the first byte that picks the codec and the input format,
    the piece size, then 16-bit PCM of that format."""
    rate_index = ENCODER_RATES.index(rate)
    choice = next(byte for byte in range(0x100) if byte & 1 == opus and (byte >> 1) % 6 == rate_index and
                  bool(byte & 0x10) == stereo and not byte & 0x20)
    return bytes([choice, piece_unit]) + pcm("int16", 2 if stereo else 1, rate, frames)


def pcm_seeds():
    return {
        MEDIA + "audio_conversion_fuzz": {
            "int16-mono-8000-to-48000": conversion(("int16", 1, 8000), ("int16", 1, 48000), 160, 400),
            "int16-stereo-44100-to-mono-22050": conversion(("int16", 2, 44100), ("int16", 1, 22050), 256, 441),
            "float-stereo-48000-to-int16-16000": conversion(("float", 2, 48000), ("int16", 2, 16000), 200, 240),
            "int8-mono-11025-to-int32-stereo-44100": conversion(("int8", 1, 11025), ("int32", 2, 44100), 97, 600),
            "double-mono-16000-to-float": conversion(("double", 1, 16000), ("float", 1, 16000), 64, 160),
        },
        MEDIA + "audio_encoder_fuzz": {
            "opus-48000-stereo": encoder_input(1, 48000, True, 40, 1000),
            "opus-11025-mono": encoder_input(1, 11025, False, 3, 900),
            "nelly-22050-mono": encoder_input(0, 22050, False, 12, 1100),
            "nelly-44100-stereo": encoder_input(0, 44100, True, 255, 1100),
        },
    }


# ---- H.264 and AAC ------------------------------------------------------------------------

# The sizes, profiles and options of the DASH tests' video.
VIDEO_FIXTURES = {
    "baseline": ("320x240", ["-profile:v", "baseline"]),
    "1080p-cropped": ("1920x1080", ["-profile:v", "high"]),
    "scaling-lists-sar": ("640x360", ["-x264-params", "cqm=jvt", "-vf", "setsar=3/2"]),
    "interlaced": ("720x576", ["-flags", "+ildct+ilme+bitexact", "-x264-params", "interlaced=1:tff=1"]),
    "high422": ("640x480", ["-pix_fmt", "yuv422p", "-vf", "setsar=2/1"]),
    "high444-scaling-lists": ("352x288", ["-pix_fmt", "yuv444p", "-x264-params", "cqm=jvt"]),
    "monochrome": ("336x202", ["-pix_fmt", "gray", "-vf", "setsar=7/5"]),
}
AUDIO_FIXTURES = {"aac-44100-stereo": (44100, 2), "aac-48000-mono": (48000, 1)}


def h264_tags(size, options, frames, group=25):
    """The FLV video tag bodies of `frames` frames of ffmpeg's test picture in H.264, without
    SEI units (x264 writes its version into one)."""
    data = ffmpeg.encode(["-f", "lavfi", "-i", f"testsrc2=rate=25:size={size}"], [
        "-frames:v", str(frames), "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", str(group),
        "-sc_threshold", "0", *options, "-bsf:v", "filter_units=remove_types=6", "-f", "flv"])
    return [body for kind, _, body in ffmpeg.flv_tags(data) if kind == ffmpeg.FLV_VIDEO and len(body) > 5]


def avc_record(tags):
    return next(body[5:] for body in tags if body[1] == 0)


def parameter_set_seeds():
    seeds = {}
    for name, (size, options) in VIDEO_FIXTURES.items():
        record = avc_record(h264_tags(size, options, 1))
        sps_length = struct.unpack(">H", record[6:8])[0]
        seeds["avcc-" + name] = record
        seeds["sps-" + name] = record[9:8 + sps_length]  # without its NAL header byte
    for name, (rate, channels) in AUDIO_FIXTURES.items():
        seeds["asc-" + name] = aac_tags(rate, channels)[0]
    return {MEDIA + "h264_parameter_set_fuzz": seeds}


def packager_record(operation, timestamp, data=b""):
    """One step of the packager target: its operation, a 16-bit timestamp, the data's length
    (at most 255) and the data."""
    assert len(data) <= 255
    return bytes([operation]) + struct.pack(">HB", timestamp & 0xFFFF, len(data)) + data


PACKAGE_VIDEO_HEADER, PACKAGE_VIDEO, PACKAGE_AUDIO_CONFIG, PACKAGE_AUDIO, PACKAGE_MIN_DURATION = 0, 1, 2, 3, 4
PACKAGE_RESTART = 5
PACKAGE_KEY_FRAME = 0x85  # 1 modulo 6, with the key-frame bit


def video_records(tags, start=0):
    """The packager steps of FLV video tags 40 ms apart: the sequence header, then key and
    other frames."""
    records = b""
    for index, body in enumerate(tags):
        timestamp = start + 40 * index
        if body[1] == 0:
            records += packager_record(PACKAGE_VIDEO_HEADER, timestamp, body[5:])
        elif body[1] == 1:
            operation = PACKAGE_KEY_FRAME if body[0] >> 4 == 1 else PACKAGE_VIDEO
            records += packager_record(operation, timestamp, body[5:])
    return records


def packager_seeds():
    small = h264_tags("32x32", ["-crf", "40"], 11, group=3)
    wider = h264_tags("48x32", ["-crf", "40", "-profile:v", "baseline"], 4, group=2)
    config, units = aac_tags(48000, 1)
    audio = packager_record(PACKAGE_AUDIO_CONFIG, 0, config) + b"".join(
        packager_record(PACKAGE_AUDIO, 21 * index, unit) for index, unit in enumerate(units[:7]))
    interleaved = packager_record(PACKAGE_MIN_DURATION, 10) + packager_record(PACKAGE_AUDIO_CONFIG, 0, config)
    for index, body in enumerate(small[:7]):
        interleaved += video_records([body], 40 * index) + packager_record(PACKAGE_AUDIO, 40 * index, units[index])
    interleaved += packager_record(PACKAGE_RESTART, 0) + video_records(small[:5])
    return {
        MEDIA + "dash_packager_fuzz": {
            "video-three-groups": video_records(small),
            "audio-access-units": audio,
            "interleaved-then-restart": interleaved,
            "changed-sequence-header": video_records(small[:5]) + video_records(wider, 200),
        },
    }


def seeds():
    return {**decoder_seeds(), **pcm_seeds(), **parameter_set_seeds(), **packager_seeds()}
