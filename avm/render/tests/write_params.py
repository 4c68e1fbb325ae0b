#!/usr/bin/env python3
"""Writes camera parameter files in the device layout, independently of the
library: 4 intrinsic matrices (9 doubles), 4 x k1..k4, 4 rotation vectors,
4 translations, then ten int32 of the calibration block; little-endian.

usage: write_params.py OUT SEED KIND   (KIND: full, short, nan, focal, block)
"""
import struct
import sys


def doubles(seed):
    return [seed * 1000 + i * 0.5 + 0.25 for i in range(76)]


def ints(seed):
    return [seed * 10 + 1, seed * 5 + 1, 57, 85, seed % 5, 0, 440, 7, seed % 2, 9]


def image(seed, kind):
    d = doubles(seed)
    b = ints(seed)
    if kind == "nan":
        d[40] = float("nan")  # a fisheye coefficient
    elif kind == "focal":
        d[9 + 4] = -1.0  # fy of camera 1
    elif kind == "block":
        b[4] = 9  # cloth type beyond 0..4
    data = struct.pack("<76d", *d) + struct.pack("<10i", *b)
    assert len(data) == 648
    return data[:620] if kind == "short" else data


def main():
    out, seed, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(out, "wb") as f:
        f.write(image(seed, kind))


if __name__ == "__main__":
    main()
