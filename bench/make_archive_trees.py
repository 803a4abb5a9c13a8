#!/usr/bin/env python3
"""The two trees of the archive benchmark.

small ROOT: 100,000 files of 0-16 KiB (random sizes, seed 4) in 1,000
            directories of 100 files, below 10 top directories.
large ROOT: 20 files of 50 MiB.
"""
import os
import random
import sys


def small(root):
    rng = random.Random(4)
    chunk = os.urandom(16 * 1024)
    for top in range(10):
        for sub in range(100):
            d = os.path.join(root, "t%02d" % top, "d%03d" % sub)
            os.makedirs(d, exist_ok=True)
            for f in range(100):
                with open(os.path.join(d, "f%03d.dat" % f), "wb") as out:
                    out.write(chunk[: rng.randint(0, 16 * 1024)])


def large(root):
    os.makedirs(root, exist_ok=True)
    block = os.urandom(1024 * 1024)
    for f in range(20):
        with open(os.path.join(root, "big%02d.bin" % f), "wb") as out:
            for _ in range(50):
                out.write(block)


if __name__ == "__main__":
    {"small": small, "large": large}[sys.argv[1]](sys.argv[2])
