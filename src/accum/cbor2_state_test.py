#!/usr/bin/python3
"""Reads a saved accumulator state with gzip and cbor2, independent decoders, and checks its
field names, types and values.

    cbor2_state_test.py DUMP_PROGRAM
"""
import gzip
import os
import subprocess
import sys
import tempfile

import cbor2
from cbor2.types import FrozenDict

NOON = 1700000400

# Every check is counted; `python3 -O` cannot remove them (it removes bare asserts).
PASSED = 0
FAILED = 0


def check(ok, what=""):
    global PASSED, FAILED
    if ok:
        PASSED += 1
    else:
        FAILED += 1
        print("FAIL:", what)
    return ok


def summary():
    print(f"{PASSED} passed, {FAILED} failed")
    return 1 if FAILED or not PASSED else 0



def key(host, name):
    return FrozenDict({"Host": host, "Name": name})


def main():
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([sys.argv[1], d], check=True)
        with open(os.path.join(d, "state.dat"), "rb") as f:
            packed = f.read()
    check(packed[:2] == b"\x1f\x8b", "not gzip")
    state = cbor2.loads(gzip.decompress(packed))

    check(list(state) == ["Metrics", "Counters", "Derivatives", "LastSeen", "LastFlushed", "LastFlush", "SeenDelayed"], list(state))
    check(state["LastFlush"] == NOON, state["LastFlush"])
    check(state["SeenDelayed"] is True, state["SeenDelayed"])

    metrics = state["Metrics"]
    check(set(metrics) == {key(3, "a.b"), key(4, "c.x"), key(5, "d.y"), key(6, "aws.z")}, metrics)
    for k, nested in metrics.items():
        check(isinstance(nested, bytes), f"Metrics[{k}] is {type(nested).__name__}")
    ab = cbor2.loads(metrics[key(3, "a.b")])
    check(ab["Public"] == {"Host": 3, "Name": "a.b", "Type": ord("g")}, ab["Public"])
    check(ab["Private"]["Points"] == {"Value": [1.5], "Timestamp": [NOON + 5]}, ab["Private"])
    # The 11:59 points were flushed; the incomplete delayed interval waits.
    check(cbor2.loads(metrics[key(4, "c.x")])["Private"]["Points"]["Value"] == [], 'cbor2.loads(metrics[key(4, "c.x")])["Private"]["Points"]["Value"] == []')
    check(cbor2.loads(metrics[key(6, "aws.z")])["Private"]["Points"] == { "Value": [2], "Timestamp": [NOON - 8]}, 'cbor2.loads(metrics[key(6, "aws.z")])["Private"]["Points"] == { "Value": [2], "Timestamp": [NOON - 8]}')

    counters = state["Counters"]
    check(list(counters) == [key(4, "c.x")], counters)
    c = cbor2.loads(counters[key(4, "c.x")])
    check(c["Private"]["Counter"] == 3, c)
    deriver = cbor2.loads(c["Private"]["Deriver"])
    check(deriver == {"Private": {"PrevVal": 3, "PrevTs": NOON - 10}}, deriver)

    derivatives = state["Derivatives"]
    check(list(derivatives) == [key(5, "d.y")], derivatives)
    check(cbor2.loads(derivatives[key(5, "d.y")]) == { "Private": {"PrevVal": 160, "PrevTs": NOON - 6}}, 'cbor2.loads(derivatives[key(5, "d.y")]) == { "Private": {"PrevVal": 160, "PrevTs": NOON - 6}}')

    check(state["LastSeen"] == {key(3, "a.b"): NOON + 5, key(4, "c.x"): NOON + 5, key(5, "d.y"): NOON + 5, key(6, "aws.z"): NOON + 5}, state["LastSeen"])
    check(state["LastFlushed"] == {key(4, "c.x"): NOON, key(5, "d.y"): NOON}, state["LastFlushed"])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
