#!/usr/bin/env python3
"""Prints where a test run's time went: each phase of scripts/test.sh, the
build's step count, and the slowest tests from CTest's log. CTest's own
closing lines are printed again last, so they stay the log's last lines.

    test-summary.py CTEST_LOG PHASE=SECONDS...
"""
import re
import sys

SLOWEST = 12


def main(argv):
    if len(argv) < 2:
        print("usage: test-summary.py CTEST_LOG PHASE=SECONDS...", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    print("\n== where the time went")
    for phase in argv[2:]:
        name, _, seconds = phase.partition("=")
        s = int(seconds)
        print(f"   {name:<24} {s // 60:3d} min {s % 60:02d} s")
    result = re.compile(r"Test\s+#\d+: (.+?) \.{2,}\s*\**(\w[\w ]*?)\s+([\d.]+) sec")
    times = []
    for line in lines:
        m = result.search(line)
        if m:
            times.append((float(m.group(3)), m.group(1), m.group(2).strip()))
    if times:
        total = sum(t for t, _, _ in times)
        print(f"   {len(times)} tests, {total / 60:.1f} min of test time; the slowest:")
        for seconds, name, outcome in sorted(times, reverse=True)[:SLOWEST]:
            print(f"   {seconds:8.1f} s  {name} ({outcome})")
    closing = [i for i, line in enumerate(lines) if re.match(r"^\d+% tests passed", line)]
    if closing:
        print()
        print("\n".join(lines[closing[-1]:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
