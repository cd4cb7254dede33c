#!/usr/bin/python3
"""Decodes the saved forms of a vector, a counter and a deriver with cbor2, an independent
CBOR decoder, and checks their field names, types and values.

    cbor2_decode_test.py DUMP_PROGRAM
"""
import os
import subprocess
import sys
import tempfile

import cbor2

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



def load(d, name):
    with open(os.path.join(d, name), "rb") as f:
        return cbor2.loads(f.read())


def check_fields(record, fields, where):
    check(isinstance(record, dict), f"{where}: {type(record).__name__}, want a map")
    check(list(record) == [f for f, _ in fields], f"{where}: fields {list(record)}")
    for field, typ in fields:
        check(isinstance(record[field], typ), ( f"{where}.{field}: {type(record[field]).__name__}, want {typ.__name__}"))
        # bool is an int in Python; a boolean where a number belongs is still wrong.
        check(not isinstance(record[field], bool), f"{where}.{field} is a bool")


def main():
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([sys.argv[1], d], check=True)

        v = load(d, "vector.cbor")
        check_fields(v, [("Public", dict), ("Private", dict)], "ObservationVectorWrap")
        check_fields(v["Public"], [("Host", int), ("Name", str), ("Type", int)],
                     "ObservationVectorPublic")
        check(v["Public"] == {"Host": 2**64 - 1, "Name": "agents.hv_aggregator.beacon", "Type": ord("c")}, v["Public"])
        check_fields(v["Private"], [("Points", dict)], "ObservationVectorPrivate")
        points = v["Private"]["Points"]
        check_fields(points, [("Value", list), ("Timestamp", list)], "Points")
        check(all(isinstance(x, float) for x in points["Value"]), points)
        check(all(isinstance(x, int) and 0 <= x < 2**32 for x in points["Timestamp"]), points)
        check(points["Value"] == [1.5, 0.1, -2.0], points)
        check(points["Timestamp"] == [1700000000, 1700000001, 4294967295], points)

        dv = load(d, "deriver.cbor")
        check_fields(dv, [("Private", dict)], "DeriverWrap")
        check_fields(dv["Private"], [("PrevVal", float), ("PrevTs", int)], "DeriverPrivate")
        check(dv["Private"] == {"PrevVal": 160.25, "PrevTs": 13}, dv)

        c = load(d, "counter.cbor")
        check_fields(c, [("Private", dict)], "CounterWrap")
        check_fields(c["Private"], [("Counter", float), ("Deriver", bytes)], "CounterPrivate")
        check(c["Private"]["Counter"] == 12.5, c)
        nested = cbor2.loads(c["Private"]["Deriver"])
        check_fields(nested["Private"], [("PrevVal", float), ("PrevTs", int)], "Deriver")
        check(nested["Private"] == {"PrevVal": 0.0, "PrevTs": 1699999999}, nested)

        bare = load(d, "counter_bare.cbor")
        check_fields(bare["Private"], [("Counter", float)], "CounterPrivate without deriver")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
