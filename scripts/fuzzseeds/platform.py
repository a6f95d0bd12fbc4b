"""Seeds of the platform module's fuzz targets."""


def stream_operations(pairs, capacity=3):
    return bytes([capacity]) + b"".join(bytes([op, arg]) for op, arg in pairs)


def seeds():
    return {
        "platform/fuzz/seeds/random_access_stream_fuzz": {
            "writes-and-reads": stream_operations([(0, 1), (1, 2), (2, 3), (3, 9), (4, 4), (5, 0), (8, 2), (0, 7)]),
            "resize-and-write-at": stream_operations([(6, 16), (7, 4), (4, 8), (0, 255), (7, 200), (4, 100)], 0),
        },
        "platform/fuzz/seeds/text_conversion_fuzz": {
            "ascii": b"config.ini",
            "two-three-four-byte": "é€𝄞 Grüße".encode(),
            "utf16-pairs": "a\u00e9\u20ac".encode("utf-16-le") + "\U0001D11E".encode("utf-16-le"),
        },
    }
