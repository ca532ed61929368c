#!/usr/bin/env python3
"""scripts/check-globals on a fixture program: it reports exactly the
planted mutable globals, whatever their kind, and nothing of the compiler's.

    check_globals_test.py CHECK_GLOBALS FIXTURE_PROGRAM FIXTURE_ALLOW
"""
import re
import shutil
import subprocess
import sys

EXPECTED = {
    "planted_counter",
    "planted_zero",
    "planted_depth",
    "(anonymous namespace)::planted_hidden",
    "planted_cache(int)::cache",
}


def main(check, program, allow):
    if shutil.which("nm") is None:
        print("check_globals_test: skipped: nm (binutils) is not installed")
        return 77
    run = subprocess.run([sys.executable, check, "--allow", allow, program],
                         capture_output=True, text=True)
    print(run.stdout, end="")
    reported = set(re.findall(r"mutable global (.+) \(\.[\w.]+\)$", run.stdout, re.M))
    ok = True
    if run.returncode != 1:
        print(f"FAIL: exit status {run.returncode}, want 1")
        ok = False
    for name in sorted(EXPECTED - reported):
        print(f"FAIL: {name} not reported")
        ok = False
    for name in sorted(reported - EXPECTED):
        print(f"FAIL: {name} reported, but it is not a planted mutable global")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
