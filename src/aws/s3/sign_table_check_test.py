#!/usr/bin/python3
"""Checks the S3 signing table with implementations of HMAC-SHA1 and Base64 that share no code
with the agent: Python's hmac and base64 modules, and `openssl dgst`. Each line of the table
tool names a case, the key pair, the text to sign and the Authorization value it produced."""
import base64
import hashlib
import hmac
import subprocess
import sys


def main(tool):
    out = subprocess.run([tool], check=True, capture_output=True).stdout.decode()
    rows = [line.split("\t") for line in out.splitlines()]
    if len(rows) < 8:
        print(f"expected the whole table, got {len(rows)} cases")
        return 1
    failures = []
    for name, access, secret_hex, text_hex, authorization in rows:
        secret = bytes.fromhex(secret_hex)
        text = bytes.fromhex(text_hex)
        py = base64.b64encode(hmac.new(secret, text, hashlib.sha1).digest()).decode()
        dgst = subprocess.run(
            ["openssl", "dgst", "-sha1", "-mac", "HMAC", "-macopt", f"hexkey:{secret_hex}",
             "-binary"], input=text, check=True, capture_output=True).stdout
        ossl = base64.b64encode(dgst).decode()
        for who, sig in (("python hmac", py), ("openssl dgst", ossl)):
            want = f"AWS {access}:{sig}"
            if authorization != want:
                failures.append(f"{name}: {who} gives {want!r}, the agent {authorization!r}")
    for f in failures:
        print(f)
    print(f"{len(rows)} cases, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
