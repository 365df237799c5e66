#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: one file per path through the reader
that a random start would take long to find. Run from anywhere; rewrites
fuzz/corpus/ in place."""
import os
import struct

READ, POSE, TIMEOUT, ERROR, PEEK, SYNC, RECENTER, REPEAT = range(8)


def pose(yaw, pitch, roll, x, y, z, seq=0, status=0):
    return bytes([POSE]) + struct.pack("<iiiiiiII", yaw, pitch, roll, x, y, z, seq, status)


def read(data):
    return bytes([READ, len(data)]) + data


full_report = bytes([1]) + struct.pack("<iiiiiiII", 5, -5, 7, 2**31 - 1, -2**31, 0, 9, 1)

seeds = {
    "one-pose": bytes([0]) + pose(1, 2, 3, 4, 5, 6) + bytes([SYNC]),
    "full-scale": bytes([1]) + pose(2**31 - 1, -2**31 + 1, -2**31, 1, -1, 0) + bytes([PEEK, SYNC]),
    "dropped-reads": bytes([2])
    + pose(10, 20, 30, 40, 50, 60)
    + read(full_report[:32])
    + read(bytes([2]) + full_report[1:])
    + read(b"")
    + bytes([TIMEOUT, ERROR, 0, PEEK, SYNC]),
    "long-report-cut": bytes([0]) + read(full_report + b"\xaa" * 7) + bytes([SYNC]),
    # REPEAT n sends the last read 1 + n times: the 2-byte read is the 100th.
    "hundredth-read-dump": bytes([0]) + pose(1, 1, 1, 1, 1, 1) + bytes([REPEAT, 97]) + read(b"\x03\x01") + bytes([SYNC]),
    # 99 non-empty reads and timeouts around them: no dump yet.
    "timeouts-uncounted": bytes([0]) + pose(2, 2, 2, 2, 2, 2) + bytes([TIMEOUT, REPEAT, 97, TIMEOUT, TIMEOUT, SYNC]),
    "recenter-fallback": bytes([0x22]) + pose(3, 3, 3, 3, 3, 3) + bytes([RECENTER, 2, RECENTER, 0x9, PEEK, RECENTER, 0]),
    "opened-by-identifiers": bytes([0x11]) + pose(7, 8, 9, 1, 2, 3) + bytes([RECENTER, 1, SYNC]),
    "interleaved": bytes([2])
    + b"".join(pose(i, -i, i * 3, i * 5, -i * 7, i * 11) + bytes([PEEK]) for i in range(1, 6))
    + bytes([RECENTER, 0, TIMEOUT, SYNC]),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
print(f"wrote {len(seeds)} seeds to {here}")
