#!/usr/bin/python3
"""Reads the series JSON our writer produced with Python's json module and checks that it is
valid, compact, HTML-safe and reads back to exactly the values that were written."""
import gzip
import json
import re
import struct
import subprocess
import sys
import tempfile


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def significant(number_text):
    mantissa = number_text.lower().split("e")[0].lstrip("-").replace(".", "")
    return mantissa.strip("0") or "0"


def main(sample_tool):
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([sample_tool, d], check=True)
        raw = open(f"{d}/payload.json", "rb").read()
        unzipped = gzip.decompress(open(f"{d}/payload.json.gz", "rb").read())
        expect = open(f"{d}/expect.txt").read().splitlines()

    failures = []
    if unzipped != raw:
        failures.append("gzip form differs from the JSON text")
    text = raw.decode("utf-8")  # must be valid UTF-8
    for ch in "<>&\u2028\u2029":
        if ch in text:
            failures.append(f"unescaped {ch!r} in output")
    if re.search(r"[\x00-\x1f]", text):
        failures.append("raw control character in output")
    if re.search(r'[:,\[{]\s|\s[:,\]}]', text):
        failures.append("output is not compact")

    # Number forms: no exponent for 1e-6 <= |y| < 1e21, no "e-0d", always a sign after e.
    for num in re.findall(r'"Y":([^,}]+)', text):
        y = float(num)
        plain = "e" not in num
        if y != 0 and (1e-6 <= abs(y) < 1e21) != plain:
            failures.append(f"wrong notation for {num}")
        if re.search(r"e-0\d", num) or re.search(r"e\d", num):
            failures.append(f"bad exponent in {num}")
        # Shortest digits: the same significant digits as Python's shortest repr.
        if significant(num) != significant(repr(y)):
            failures.append(f"{num} is not the shortest form of {y!r}")

    payload = json.loads(text)
    want = []
    for line in expect:
        f = line.split(" ")
        if f[0] == "S":
            want.append((int(f[1]), bytes.fromhex(f[2]).decode("utf-8", "replace"), int(f[3]),
                         int(f[4]), []))
        else:
            want[-1][4].append((int(f[1]), int(f[2], 16)))

    got = []
    for h in payload:
        if list(h) != ["host", "metrics"]:
            failures.append(f"host members out of order: {list(h)}")
        for s in h["metrics"]:
            if list(s) != ["name", "startts", "points"]:
                failures.append(f"series members out of order: {list(s)}")
            pts = []
            for p in s["points"]:
                if list(p) != ["X", "Y"]:
                    failures.append(f"point members out of order: {list(p)}")
                pts.append((p["X"], bits(float(p["Y"]))))
            got.append((h["host"], s["name"], s["startts"], len(s["points"]), pts))

    if len(got) != len(want):
        failures.append(f"{len(got)} series read, {len(want)} written")
    for g, w in zip(got, want):
        if g[:4] != w[:4]:
            failures.append(f"series {g[:4]} != {w[:4]}")
        for (gx, gy), (wx, wy) in zip(g[4], w[4]):
            if gx != wx or gy != wy:
                failures.append(f"point ({gx}, {gy:016x}) != ({wx}, {wy:016x}) in {w[1]!r}")

    for f in failures[:20]:
        print("FAIL:", f)
    print(f"checked {len(got)} series, {sum(len(g[4]) for g in got)} points")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
