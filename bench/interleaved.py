#!/usr/bin/env python3
"""Times commands in turn, round after round, so that a noisy machine slows them alike.

    bench/interleaved.py ROUNDS -- CMD1 ... -- CMD2 ... [-- CMD3 ...]

Prints each command's median and minimum wall time (standard output to /dev/null), and the
first command's time as a multiple of the second's.
"""
import statistics
import subprocess
import sys
import time


def main():
    rounds = int(sys.argv[1])
    commands, current = [], None
    for arg in sys.argv[2:]:
        if arg == "--":
            current = []
            commands.append(current)
        else:
            current.append(arg)
    times = [[] for _ in commands]
    with open("/dev/null", "wb") as null:
        for r in range(rounds + 3):  # three warm-up rounds, not counted
            for cmd, acc in zip(commands, times):
                start = time.perf_counter()
                subprocess.run(cmd, stdout=null, check=False)
                if r >= 3:
                    acc.append(time.perf_counter() - start)
    for cmd, acc in zip(commands, times):
        print(f"{' '.join(cmd)}: median {statistics.median(acc) * 1000:.1f} ms, min {min(acc) * 1000:.1f} ms")
    if len(commands) >= 2:
        a, b = times[0], times[1]
        print(f"first/second: median {statistics.median(a) / statistics.median(b):.2f}x, "
              f"min {min(a) / min(b):.2f}x")


if __name__ == "__main__":
    main()
