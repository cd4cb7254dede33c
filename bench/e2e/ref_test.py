#!/usr/bin/env python3
"""Checks the end-to-end benchmark's reference receivers, the baseline of its ratios: each
must count every observation tools/loadgen sends it, and every distinct key, over text lines
over UDP, binary samples over UDP and binary samples over the stream socket. The loads use
message sizes that do not divide the metrics evenly, several hosts (host 0 among them) and
every type, and the stream load is large enough that reads end inside a message. Run by
ctest as e2e_ref_receivers (about a second).

  ref_test.py E2E_REF_RECEIVER E2E_REF_BIN_RECEIVER LOADGEN
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

REF, REF_BIN, LOADGEN = (sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None))


def udp_socket(port):
    """(bytes waiting, datagrams dropped) of the UDP socket bound to 127.0.0.1:port."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            p = line.split()
            if p[1] == want:
                return int(p[4].split(":")[1], 16), int(p[12])
    raise AssertionError(f"no UDP socket on port {port}")


class Ref:
    """A reference receiver process; its listening line tells where it listens."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on (\S+)", line)
        if not m:
            self.proc.kill()
            raise AssertionError(f"no listening line from {cmd}: {line!r}")
        self.addr = m.group(1)

    def finish(self):
        """Stops it and returns its final counts: {"observations": N, "keys": K, ...}."""
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=10)
        m = re.search(r"receiver: observations (\d+) \w+ (\d+) keys (\d+) bad_\w+ (\d+)", out)
        if not m:
            raise AssertionError(f"no final counts in {out!r}")
        return {"observations": int(m.group(1)), "messages": int(m.group(2)),
                "keys": int(m.group(3)), "bad": int(m.group(4)), "rc": self.proc.returncode}


def send(protocol, network, addr, **opts):
    cmd = [LOADGEN, f"--protocol={protocol}", f"--network={network}", f"--addr={addr}"] + [
        f"--{k.replace('_', '-')}={v}" for k, v in opts.items()]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    m = re.search(r"sent (\d+) observations .* in (\d+) (?:datagrams|messages)", out.stdout)
    return int(m.group(1)), int(m.group(2))


class RefReceiversTest(unittest.TestCase):
    # (protocol, per datagram, types, hosts, first host, count): 3 hosts x 997 metrics.
    UDP_LOADS = [("text", 7, "cdgt", 3, 0, 9000), ("text", 50, "c", 1, 100, 2991),
                 ("binary", 7, "cdg", 3, 0, 9000), ("binary", 50, "c", 1, 100, 2991)]

    def test_udp_counts_every_observation_and_key(self):
        for protocol, per, types, hosts, first, count in self.UDP_LOADS:
            with self.subTest(protocol=protocol, per=per, types=types):
                ref = Ref([REF if protocol == "text" else REF_BIN, "--addr=127.0.0.1:0"])
                sent, datagrams = send(protocol, "udp", ref.addr, per_datagram=per,
                                       types=types, hosts=hosts, first_host=first,
                                       metrics=997, count=count, rate=50000, batch=4)
                port = int(ref.addr.rsplit(":", 1)[1])
                deadline = time.time() + 10
                while udp_socket(port)[0] and time.time() < deadline:
                    time.sleep(0.01)  # loopback datagrams are queued by the time send returns
                drops = udp_socket(port)[1]
                got = ref.finish()
                self.assertEqual(sent, count)
                # Without the privilege to force its buffer past rmem_max, a receiver
                # descheduled on a busy machine may lose datagrams to the kernel: those are
                # the only ones it may miss.
                self.assertEqual(got["messages"] + drops, datagrams)
                if drops == 0:
                    self.assertEqual(got["observations"], count)
                    self.assertEqual(got["keys"], hosts * 997)
                self.assertEqual((got["bad"], got["rc"]), (0, 0))

    def test_stream_cuts_messages_across_reads(self):
        # Reads of 1,000 bytes (and of 1) end inside messages of up to 1,400 bytes; the
        # default takes what the socket holds.
        for read_bytes in (None, 1000, 1):
            with self.subTest(read_bytes=read_bytes):
                self.stream(read_bytes)

    def stream(self, read_bytes):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bin.gob")
            ref = Ref([REF_BIN, f"--unix={path}"] +
                      ([f"--read-bytes={read_bytes}"] if read_bytes else []))
            total = 0
            # Two connections one after the other, as the benchmark's warm-up and trial.
            for count, per in ((997, 1), (3007 if read_bytes == 1 else 300007, 37)):
                sent, _ = send("binary", "unix", path, per_datagram=per, types="cdg", hosts=2,
                               metrics=997, count=count)
                total += sent
                line = ref.proc.stdout.readline()
                m = re.search(r"connection ended; observations (\d+)", line)
                self.assertIsNotNone(m, line)
                self.assertEqual(int(m.group(1)), total)
            got = ref.finish()
            self.assertEqual(got["observations"], total)
            self.assertEqual(got["keys"], 2 * 997)
            self.assertEqual((got["bad"], got["rc"]), (0, 0))

    def test_usage_errors(self):
        for cmd in ([REF], [REF, "--addr=nonsense"], [REF_BIN], [REF_BIN, "--unix=/x", "--addr=1"],
                    [REF_BIN, "--unix=/x", "--read-bytes=0"]):
            with self.subTest(cmd=cmd[1:]):
                out = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
                self.assertEqual(out.returncode, 2, out.stderr)


if __name__ == "__main__":
    if not all((REF, REF_BIN, LOADGEN)):
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
