#!/usr/bin/env python3
"""The Python module's catalog against mimecat printing it, interleaved round by round.

    bench/python_catalog.py CATALOG_PATH MIMECAT ROUNDS

With the module on PYTHONPATH. Each round runs, in turn: `mimecat PATH --limit N` (every row, read
through a pipe by `cat`, as users read it), then in this process Content(PATH).catalog(), the same
with every row built as a Python object by iterating (list()) and at once (rows()), and a whole
`python3 -c` run that imports the module and lists the rows. Prints medians and the ratios to
mimecat's run of the same round.
"""
import os
import statistics
import subprocess
import sys
import time

import quillmoor


def main():
    path, mimecat, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rows = len(quillmoor.Content(path).catalog())
    script = f"import quillmoor; quillmoor.Content({path!r}).catalog().rows()"
    cases = {
        "mimecat (every row, through a pipe)": None,
        "Content(path).catalog()": lambda: quillmoor.Content(path).catalog(),
        "list(Content(path).catalog())": lambda: list(quillmoor.Content(path).catalog()),
        "Content(path).catalog().rows()": lambda: quillmoor.Content(path).catalog().rows(),
        "python3 -c 'import quillmoor; ...rows()'": [sys.executable, "-c", script],
    }
    times = {name: [] for name in cases}
    with open(os.devnull, "wb") as null:
        for r in range(rounds + 3):  # three warm-up rounds, not counted
            for name, case in cases.items():
                start = time.perf_counter()
                if case is None:
                    listing = subprocess.Popen([mimecat, path, "--limit", str(rows)], stdout=subprocess.PIPE)
                    reader = subprocess.Popen(["cat"], stdin=listing.stdout, stdout=null)
                    listing.stdout.close()
                    if listing.wait() != 0 or reader.wait() != 0:
                        sys.exit("mimecat failed")
                elif isinstance(case, list):
                    subprocess.run(case, check=True)
                else:
                    case()
                if r >= 3:
                    times[name].append((time.perf_counter() - start) * 1000)
    base = times["mimecat (every row, through a pipe)"]
    print(f"{rows} tokens, {rounds} rounds, load average {os.getloadavg()[0]:.2f}")
    print(f"{'case':45} {'median ms':>10} {'min ms':>8} {'/ mimecat':>10}")
    for name, acc in times.items():
        ratio = statistics.median(t / b for t, b in zip(acc, base))
        print(f"{name:45} {statistics.median(acc):10.1f} {min(acc):8.1f} {ratio:9.2f}x")


if __name__ == "__main__":
    main()
