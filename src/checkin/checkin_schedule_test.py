#!/usr/bin/python3
"""Checks the check-in schedule of the agent against an independent computation with
Python's hashlib: the seed is bytes 4..7 (big-endian) of MD5("<token>:<host>"); the first
tick checks in; then each check-in happens at base + r mod 60, where base is the check-in
time rounded up to a whole minute and r the big-endian number of the first 4 bytes of MD5 of
the 4-byte big-endian (base + seed) mod 2^32."""
import datetime
import hashlib
import json
import subprocess
import sys


def expected(token, host, start, seconds):
    d = hashlib.md5(f"{token}:{host}".encode()).digest()
    seed = int.from_bytes(d[4:8], "big")
    checkins, debug = [], []
    nxt = 0
    for s in range(start, start + seconds):
        if nxt and s < nxt:
            continue
        checkins.append(s)
        base = s if s % 60 == 0 else s + 60 - s % 60
        x = ((base + seed) % 2**32).to_bytes(4, "big")
        r = int.from_bytes(hashlib.md5(x).digest()[:4], "big")
        nxt = base + r % 60
        when = datetime.datetime.fromtimestamp(nxt, datetime.timezone.utc).isoformat()
        debug.append("\tCheckin done! Go again at " + when)
    return seed, checkins, debug


def main(tool):
    cases = [
        ("token", 5, 1700000000, 300),
        ("s3cr3t-api-token", 42, 1700000040, 360),  # starts on a whole minute
        ("", 0, 1699999999, 200),
        ("tok", 18446744073709551615, 4294967000, 200),  # seconds near the end of 32 bits
    ]
    failures = []
    for token, host, start, seconds in cases:
        out = subprocess.run([tool, token, str(host), str(start), str(seconds)],
                             check=True, capture_output=True, text=True).stdout
        got = json.loads(out)
        seed, checkins, debug = expected(token, host, start, seconds)
        if got["seed"] != seed:
            failures.append(f"{token}:{host}: seed {got['seed']} != {seed}")
        if got["checkins"] != checkins:
            failures.append(f"{token}:{host}: check-ins {got['checkins']} != {checkins}")
        if got["debug"] != debug:
            failures.append(f"{token}:{host}: debug lines {got['debug']} != {debug}")
        if len(checkins) < seconds // 60:
            failures.append(f"{token}:{host}: too few check-ins to mean anything: {checkins}")
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("OK", len(cases), "schedules")


if __name__ == "__main__":
    main(sys.argv[1])
