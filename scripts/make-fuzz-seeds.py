#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (small valid inputs of each format, media made by
ffmpeg from fixed sources) into <module>/fuzz/seeds/<target>/. Run from the repository root
after changing a format; the seeds are committed. The output is the same on every run with the
same ffmpeg build. Other inputs in a seed folder (a fuzzer's findings kept there) are left."""
import os
import sys

sys.dont_write_bytecode = True  # nothing of this script lands in the source tree

from fuzzseeds import bridge, media, platform, rtmp, supervisor  # noqa: E402

SEED_SOURCES = (platform, rtmp, media, bridge, supervisor)


def write_folder(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def main():
    for source in SEED_SOURCES:
        for folder, seeds in source.seeds().items():
            write_folder(folder, seeds)


if __name__ == "__main__":
    main()
