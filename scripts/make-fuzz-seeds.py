#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (small valid inputs of each format, media made by
ffmpeg from fixed sources) into <module>/fuzz/seeds/<target>/, replacing what the folders held.
Run from the repository root after changing a format; the seeds are committed. The output is
the same on every run with the same ffmpeg build."""
import os
import sys

sys.dont_write_bytecode = True  # nothing of this script lands in the source tree

from fuzzseeds import bridge, media, platform, rtmp, supervisor  # noqa: E402

SEED_SOURCES = (platform, rtmp, media, bridge, supervisor)


def write_folder(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for stale in set(os.listdir(folder)) - set(seeds):
        os.remove(os.path.join(folder, stale))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def main():
    for source in SEED_SOURCES:
        for folder, seeds in source.seeds().items():
            write_folder(folder, seeds)


if __name__ == "__main__":
    main()
