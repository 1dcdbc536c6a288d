#!/usr/bin/env python3
"""The catalog benchmark's table: each mimecat build against `zstd -dc` of the same frame.

    bench/catalog_table.py WORK ROUNDS LABEL=MIMECAT [LABEL=MIMECAT ...]

WORK is what bench/make_workload wrote. For each case the commands run in turn, round after round
(a noisy machine slows them alike), with standard output to /dev/null; the table shows medians.
With PIN=CPU in the environment every command, zstd's included, runs pinned to that one CPU.
Peak memory and page faults come from /usr/bin/time, file system calls from strace -c, and the full
listing is timed once more with hyperfine.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# Calls that touch files; the directory listing (getdents64) is not among them.
FILE_CALLS = ("openat", "open", "close", "read", "pread64", "fstat", "newfstatat", "statx", "lseek")


def timed_rounds(commands, rounds):
    """Wall times in ms of each command, interleaved round by round, after three warm-up rounds."""
    times = [[] for _ in commands]
    with open(os.devnull, "wb") as null:
        for r in range(rounds + 3):
            for cmd, acc in zip(commands, times):
                start = time.perf_counter()
                subprocess.run(cmd, stdout=null, stderr=null, check=False)
                if r >= 3:
                    acc.append((time.perf_counter() - start) * 1000)
    return times


def tail(times):
    """The 90th percentile of `times` over their median."""
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, (len(ordered) * 9) // 10)] / statistics.median(ordered)


def paired_ratio(times, floor):
    """Median over the rounds of each run's time over the floor's time in the same round."""
    return statistics.median(t / f for t, f in zip(times, floor))


def peak_and_faults(cmd, runs=5):
    """Median peak resident size (KiB) and minor page faults of `cmd`."""
    peaks, faults = [], []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile("r") as out:
            subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%M %R"] + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            peak, fault = out.read().split()[-2:]
        peaks.append(int(peak))
        faults.append(int(fault))
    return statistics.median(peaks), statistics.median(faults)


def file_calls(cmd):
    """System calls on files made by `cmd`, counted by strace -c."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["strace", "-c", "-o", out.name] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        total = 0
        for line in out.read().splitlines():
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in FILE_CALLS:
                total += int(fields[3])
        return total


def hyperfine_medians(commands, rounds):
    """Median ms of each command under hyperfine."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as out:
        args = ["hyperfine", "-N", "--warmup", "3", "--runs", str(rounds), "--export-json", out.name, "--style", "basic"]
        subprocess.run(args + [" ".join(c) for c in commands], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        results = json.load(out)["results"]
    return [statistics.median(r["times"]) * 1000 for r in results]


def main():
    work, rounds = sys.argv[1], int(sys.argv[2])
    pin = ["taskset", "-c", os.environ["PIN"]] if os.environ.get("PIN") else []
    builds = [(label, pin + [path]) for label, path in (arg.split("=", 1) for arg in sys.argv[3:])]
    full, small, many = (os.path.join(work, d) for d in ("full", "small", "many"))
    zstd = pin + ["zstd", "-dc", os.path.join(full, "table.zst")]
    table_bytes = len(subprocess.run(zstd, stdout=subprocess.PIPE, check=True).stdout)
    first_row = subprocess.run(builds[0][1] + [full, "--limit", "1"], stdout=subprocess.PIPE, check=True).stdout
    token = first_row.decode("utf-8").splitlines()[1].split(" => ")[0]

    cases = [
        ("full listing (`--limit 65535`)", [full, "--limit", "65535"]),
        ("`--limit 50`", [full, "--limit", "50"]),
        (f"`--token {token}`", [full, "--token", token]),
    ]
    print(f"Full catalog: 65,535 tokens and poses, table {table_bytes:,} bytes; {rounds} interleaved rounds, medians.\n")
    print("| command | zstd -dc ms | " + " | ".join(f"{b} ms | {b} ratio | {b} RSS/table | {b} faults" for b, _ in builds) + " |")
    print("|---|---|" + "---|---|---|---|" * len(builds))
    tails = []
    for name, args in cases:
        times = timed_rounds([zstd] + [m + args for _, m in builds], rounds)
        tails.append((name, [tail(t) for t in times]))
        cells = [f"{statistics.median(times[0]):.1f}"]
        for (_, m), t in zip(builds, times[1:]):
            peak, faults = peak_and_faults(m + args)
            cells += [f"{statistics.median(t):.1f}", f"{paired_ratio(t, times[0]):.2f}",
                      f"{peak * 1024 / table_bytes:.2f}", f"{faults:,}"]
        print(f"| {name} | " + " | ".join(cells) + " |")

    print("\nThe tail, p90 over the median of the same rounds:\n")
    for name, ratios in tails:
        print(f"- {name}: zstd -dc {ratios[0]:.2f}, " +
              ", ".join(f"{b} {r:.2f}" for (b, _), r in zip(builds, ratios[1:])))

    print("\nSmaller cases (time only; the 5,000 archives also count the file system calls each one costs).\n")
    print("| command | " + " | ".join(f"{b} ms | {b} faults" for b, _ in builds) + " | " +
          " | ".join(f"{b} calls/archive" for b, _ in builds) + " |")
    print("|---|" + "---|---|" * len(builds) + "---|" * len(builds))
    for name, args, per_archive in [("1,000-token listing (`--limit 1000`)", [small, "--limit", "1000"], False),
                                    ("5,000 archives (`--limit 50`)", [many, "--limit", "50"], True)]:
        times = timed_rounds([m + args for _, m in builds], rounds)
        cells = []
        for (_, m), t in zip(builds, times):
            cells += [f"{statistics.median(t):.1f}", f"{peak_and_faults(m + args)[1]:,}"]
        for _, m in builds:
            if per_archive:
                # Beyond what one archive costs: start-up, the catalog, its archive.
                extra = file_calls(m + args) - file_calls(m + [small, "--limit", "50"])
                cells.append(f"{extra / 4999:.2f}")
            else:
                cells.append("")
        print(f"| {name} | " + " | ".join(cells) + " |")

    print("\nhyperfine, full listing (median ms):\n")
    commands = [zstd] + [m + [full, "--limit", "65535"] for _, m in builds]
    medians = hyperfine_medians(commands, rounds)
    print(f"- zstd -dc: {medians[0]:.1f}")
    for (b, _), t in zip(builds, medians[1:]):
        print(f"- {b}: {t:.1f} ({t / medians[0]:.2f}x zstd -dc)")


if __name__ == "__main__":
    main()
