#!/usr/bin/python3
"""The soak driver's account on made-up runs: that it books each observation where it went.

The ctest test soak_ci shows that the agent loses nothing; this one shows that the driver
would see it if it did (a miscounting driver would pass any agent)."""
import importlib.machinery
import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("soak", os.path.join(HERE, "soak"))
_spec = importlib.util.spec_from_loader("soak", _loader)
soak = importlib.util.module_from_spec(_spec)
_loader.exec_module(soak)

BASE = 1797540000  # a whole minute: run minute 0 starts here


def series(name, start, seconds, y=1):
    return {"name": name, "startts": start, "points": [{"X": x, "Y": y} for x in seconds]}


def body(*metrics):
    return [{"host": 4242, "metrics": list(metrics)}]


class AccountTest(unittest.TestCase):
    def setUp(self):
        self.st = soak.State({"rate": 1}, BASE, [])

    def send(self, minute, n, ch="b"):
        self.st.sent[(minute, ch)] = self.st.sent.get((minute, ch), 0) + n

    def row(self, minute):
        rows, _ = soak.account(self.st)
        return next(r for r in rows if r["minute"] == minute)

    def test_each_way_an_observation_can_go(self):
        # Minute 1: 60 sent; 50 through the API, 10 stamped in minute 2 (a late read of text
        # lines) whose tag still names minute 1.
        self.send(1, 60, "t")
        self.st.ledger.add_body("api", body(series("soak.t.1.0", BASE + 60, range(50))), BASE + 130)
        self.st.ledger.add_body("api", body(series("soak.t.1.0", BASE + 120, range(10))),
                                BASE + 190)
        # Minute 2: 40 sent, 30 archived to S3, 10 dropped by the kernel.
        self.send(2, 40)
        self.st.ledger.add_body("s3", body(series("soak.b.0.0", BASE + 120, range(30))), BASE + 300)
        self.st.kernel[2] = 10
        # Minute 3: 20 sent, an S3 upload failed with all of them (exact, seen by S3).
        self.send(3, 20)
        self.st.ledger.add_body("s3fail", body(series("soak.b.1.0", BASE + 180, range(20))),
                                BASE + 300)
        r1, r2, r3 = self.row(1), self.row(2), self.row(3)
        self.assertEqual((r1["api"], r1["s3"], r1["lost"], r1["dup"]), (60, 0, 0, 0))
        self.assertEqual((r2["api"], r2["s3"], r2["kernel"], r2["lost"]), (0, 30, 10, 0))
        self.assertEqual((r3["rule"], r3["rules"], r3["lost"]), (20, {"archive upload failed": 20}, 0))
        # Lateness goes by the stamped second: minute 1 ends at BASE + 120.
        self.assertEqual(r1["late_api"], [10, 10])

    def test_a_second_sighting_is_a_duplicate_and_the_rest_is_lost(self):
        self.send(1, 60)
        self.st.ledger.add_body("api", body(series("soak.b.1.7", BASE + 60, range(60))), BASE + 130)
        # Seconds 0-9 again, once from the API and once from S3; and a counter of 3 at 61 s.
        self.st.ledger.add_body("api", body(series("soak.b.1.7", BASE + 60, range(5))), BASE + 190)
        self.st.ledger.add_body("s3", body(series("soak.b.1.7", BASE + 60, range(5, 10))),
                                BASE + 190)
        self.send(4, 100)
        self.st.ledger.add_body("api", body(series("soak.b.0.1", BASE + 240, range(30), y=3)),
                                BASE + 310)
        r1, r4 = self.row(1), self.row(4)
        self.assertEqual((r1["api"], r1["s3"], r1["dup"], r1["lost"]), (60, 0, 10, 0))
        self.assertEqual((r4["api"], r4["lost"]), (90, 10))
        _, tot = soak.account(self.st)
        self.assertEqual((tot["dup"], tot["lost"]), (10, 10))

    def test_a_rule_line_explains_only_a_minute_that_was_still_inside_the_agent(self):
        retry = {"t": BASE + 400, "rule": "retry discarded at shutdown", "drops": True,
                 "line": "dispatcher: retry discarded"}
        # Minute 1 was delivered whole at 130 s, minute 2 lost 40 before that (a stale
        # drop, say), minute 5 never arrived: it was cut at 365 s and still pending at 400 s.
        for m in (1, 2, 5):
            self.send(m, 60)
        self.st.ledger.add_body("api", body(series("soak.b.1.0", BASE + 60, range(60)),
                                            series("soak.b.0.0", BASE + 120, range(20))),
                                BASE + 190)
        self.st.events = [retry]
        r2, r5 = self.row(2), self.row(5)
        self.assertEqual((r2["lost"], r2["rule"]), (40, 0))
        self.assertEqual(r5["lost"], 0)
        self.assertEqual(r5["rules"], {"retry discarded at shutdown [by log line]": 60})
        # Without the line, minute 5 is lost without a rule.
        self.st.events = []
        self.assertEqual(self.row(5)["lost"], 60)

    def test_the_schedule_format(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"soak-test-{os.getpid()}.schedule")
        with open(path, "w") as f:
            f.write("minutes 4  # comment\n+12 2s restart\n2:05 1m30s api stall\n3:00 10s burst 4\n")
        try:
            _, faults, minutes = soak.read_schedule(path)
        finally:
            os.remove(path)
        self.assertEqual(minutes, 4)
        self.assertEqual([(f.start_kind, f.start_value, f.length, f.kind, f.arg) for f in faults],
                         [("rel", 12.0, 2.0, "restart", ""), ("min", 125, 90.0, "api", "stall"),
                          ("min", 180, 10.0, "burst", "4")])
        for both in ("default", "ci"):
            _, faults, minutes = soak.read_schedule(both)
            self.assertTrue(faults and minutes)


if __name__ == "__main__":
    unittest.main()
