#!/usr/bin/env python3
"""What users run, each case against a reference tool doing the same job, in one table.

    bench/user_table.py WORK ROUNDS LABEL=BUILD [LABEL=BUILD]

BUILD is a build folder (mimecat/mimecat, qetpack/qetpack, python/) or a folder holding the mimecat
and qetpack binaries; a build without the Python module shows n/a in the Python rows. The last
build is the one being measured: it makes the inputs (its bench/ generators, the archives that
extract reads) and its mimecat is the Python rows' reference. WORK is an empty folder for the
workloads. SMALL=1 makes every workload small, FULL=1 makes the large files 50 to 500 MB.

Every command's standard output goes into a pipe that `cat` drains to /dev/null, the reference's
too: a tool may notice that its output is /dev/null and skip the work (tar does). For each case the
reference and each build run in turn, round after round, so that a noisy machine slows them alike;
the ratio is the median over the rounds of the build's time over the reference's in the same round.
Peak RSS (KiB) is /usr/bin/time's %M of the build's command alone, the median of a few more runs.
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from catalog_table import paired_ratio

SMALL = os.environ.get("SMALL") == "1"
FULL = os.environ.get("FULL") == "1"
KIB, MIB = 1 << 10, 1 << 20

# (file count, smallest, largest) per part of a tree; a shape is a list of parts.
if SMALL:
    SHAPES = {"small files": [(300, KIB, 100 * KIB)],
              "large files": [(3, 2 * MIB, 10 * MIB)],
              "mixed": [(100, KIB, 100 * KIB), (4, MIB, 4 * MIB), (1, 2 * MIB, 10 * MIB)]}
    INDEX_RECORDS = 200_000
else:
    large = (20, 50 * MIB, 500 * MIB) if FULL else (10, 20 * MIB, 100 * MIB)
    SHAPES = {"small files": [(3000, KIB, 100 * KIB)],
              "large files": [large],
              "mixed": [(1000, KIB, 100 * KIB), (40, MIB, 10 * MIB), (2, large[1], large[2])]}
    INDEX_RECORDS = 10_000_000
CATALOG_ID = "0x0E000007"


class Build:
    def __init__(self, label, folder):
        self.label = label
        found = lambda *names: next((p for p in (os.path.join(folder, n) for n in names) if os.path.isfile(p)), None)
        self.mimecat = found("mimecat/mimecat", "mimecat")
        self.qetpack = found("qetpack/qetpack", "tools/qetpack", "qetpack")  # older builds: tools/
        python = os.path.join(folder, "python")
        self.pythonpath = python if os.path.isdir(os.path.join(python, "quillmoor")) else None
        if not self.mimecat or not self.qetpack:
            sys.exit(f"user_table: {folder} holds no mimecat and qetpack")


def run_pipeline(stages, env=None, check=False):
    """Runs `stages | cat >/dev/null`; returns the wall time in ms. With check, a stage that fails
    ends the benchmark with its own message."""
    with tempfile.TemporaryFile() as errors:
        procs, previous = [], None
        start = time.perf_counter()
        for i, argv in enumerate(stages + [["cat"]]):
            p = subprocess.Popen(argv, stdin=previous.stdout if previous else subprocess.DEVNULL,
                                 stdout=subprocess.PIPE if i < len(stages) else subprocess.DEVNULL,
                                 stderr=errors if check else subprocess.DEVNULL, env=env)
            if previous:
                previous.stdout.close()  # so that an early end of one stage reaches the one before
            procs.append(p)
            previous = p
        for p in procs:
            p.wait()
        elapsed = (time.perf_counter() - start) * 1000
        failed = [(argv, p.returncode) for argv, p in zip(stages, procs) if p.returncode != 0]
        if check and failed:
            errors.seek(0)
            sys.exit(f"user_table: {' '.join(failed[0][0])} ended with status {failed[0][1]}:\n"
                     f"{errors.read().decode(errors='replace')}")
    return elapsed


def peak_rss(argv, env, runs, before):
    """Median peak RSS (KiB) of `argv`, its output into a pipe."""
    peaks = []
    with tempfile.NamedTemporaryFile("r") as out:
        for _ in range(runs):
            before()
            run_pipeline([["/usr/bin/time", "-f", "%M", "-o", out.name] + argv], env)
            out.seek(0)
            peaks.append(int(out.read().split()[-1]))
    return statistics.median(peaks)


class Case:
    """ours(build) gives the build's command (one stage) and its environment or None, or None
    when the build lacks what the case needs; before() runs untimed before every command."""

    def __init__(self, name, reference_name, reference, ours, before=None):
        self.name, self.reference_name, self.reference = name, reference_name, reference
        self.ours, self.before = ours, before or (lambda: None)


def measure(case, builds, rounds):
    commands = [(case.reference, None)]
    for b in builds:
        mine = case.ours(b)
        commands.append(([mine[0]], mine[1]) if mine else None)
    live = [c for c in commands if c]
    for stages, env in live:  # fail early, with the tool's own message
        case.before()
        run_pipeline(stages, env, check=True)
    case.before()
    first = run_pipeline(live[-1][0], live[-1][1])
    warmups = 3 if first < 1000 else 1
    times = [[] for _ in live]
    for r in range(warmups + rounds):
        for (stages, env), acc in zip(live, times):
            case.before()
            t = run_pipeline(stages, env)
            if r >= warmups:
                acc.append(t)
    reference = times[0]
    cells = [f"{statistics.median(reference):.1f}"]
    it = iter(zip(live[1:], times[1:]))
    for c in commands[1:]:
        if c is None:
            cells += ["n/a"] * 3
            continue
        (stages, env), t = next(it)
        cells += [f"{statistics.median(t):.1f}", f"{paired_ratio(t, reference):.2f}",
                  f"{peak_rss(stages[0], env, 3 if first < 1000 else 1, case.before):,}"]
    print(f"| {case.name} | {case.reference_name} | " + " | ".join(cells) + " |", flush=True)


def make_pool(size, rng):
    """Bytes to cut files from: three parts words, one part random bytes (already compressed
    assets), in 64 KiB runs. Large enough that no compressor window sees it repeat."""
    words = ("tide lantern harbour gull anchor rope mist ember salt river stone cloak boots rain "
             "gale ship crew captain market fish bell shanty compass map keeper whistle").split()
    text = " ".join(rng.choices(words, k=size // 6)).encode()
    pool, t, run = bytearray(), 0, 64 * KIB
    while len(pool) < size:
        for _ in range(3):
            pool += text[t:t + run]
            t = (t + run) % (len(text) - run)
        pool += rng.randbytes(run)
    return bytes(pool[:size])


def make_tree(folder, manifest, parts, pool, rng):
    """Files of each part under folder (three subfolders, as namespaces), and the manifest that
    packs them all at level 3. Returns the total size."""
    total, lines, n = 0, [], 0
    view = memoryview(pool)
    for count, smallest, largest in parts:
        for _ in range(count):
            n += 1
            sub = ("art", "sound", "text")[n % 3]
            size = rng.randint(smallest, largest)
            rel = f"{sub}/{n:05d}.bin"
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
            with open(os.path.join(folder, rel), "wb") as out:
                left = size
                while left:
                    at = rng.randrange(len(pool) - MIB)
                    piece = min(left, len(pool) - at)
                    out.write(view[at:at + piece])
                    left -= piece
            total += size
            lines.append(f"eor/{sub}\t{n}\tzstd,level=3\t{os.path.basename(folder)}/{rel}\n")
    with open(manifest, "w") as out:
        out.writelines(lines)
    return total


def main():
    work, rounds = sys.argv[1], int(sys.argv[2])
    builds = [Build(*arg.split("=", 1)) for arg in sys.argv[3:]]
    this = builds[-1]  # makes the inputs that the reference does not
    gen = os.path.join(os.path.dirname(os.path.dirname(this.qetpack)), "bench")

    tree_bytes = sum(c * (lo + hi) // 2 for parts in SHAPES.values() for c, lo, hi in parts)
    # The trees, their archives and .tar.zst (about half), one extraction at a time, the index
    # (60 bytes a record) and its listing (under 100).
    need = int(tree_bytes * 2.5) + INDEX_RECORDS * 160 + 200 * MIB
    free = shutil.disk_usage(work).free
    if free < need:
        sys.exit(f"user_table: {work} has {free / 1e9:.1f} GB free; the workloads need about {need / 1e9:.1f} GB")

    log = sys.stderr
    subprocess.run([os.path.join(gen, "make_workload"), work], stdout=log, check=True)
    big = os.path.join(work, "index.qet")
    subprocess.run([os.path.join(gen, "make_index"), big, str(INDEX_RECORDS)], stdout=log, check=True)
    listing = os.path.join(work, "index.txt")
    with open(listing, "wb") as out:
        subprocess.run([this.qetpack, "list", big], stdout=out, check=True)

    full, many = os.path.join(work, "full"), os.path.join(work, "many")
    table_zst = os.path.join(full, "table.zst")
    table_bin, table_tsv = os.path.join(work, "table.bin"), os.path.join(work, "table.tsv")
    with open(table_bin, "wb") as out:
        subprocess.run(["zstd", "-dcq", table_zst], stdout=out, check=True)
    with open(table_tsv, "wb") as out:
        subprocess.run([this.qetpack, "decode-table", os.path.join(full, "catalog.qet")], stdout=out, check=True)
    first_row = subprocess.run([this.mimecat, full, "--limit", "1"], stdout=subprocess.PIPE, check=True).stdout
    token = first_row.decode().splitlines()[1].split(" => ")[0]
    rows = int(first_row.split()[1])  # "loaded N soul emote tokens and M poses"
    archives = sorted(os.path.join(many, f) for f in os.listdir(many))

    rng = random.Random(0x5EED)
    pool = make_pool(32 * MIB, rng)
    trees = os.path.join(work, "trees")
    for shape, parts in SHAPES.items():
        key = shape.split()[0]
        folder = os.path.join(trees, key)
        size = make_tree(folder, folder + ".manifest.tsv", parts, pool, rng)
        print(f"{shape}: {sum(c for c, _, _ in parts):,} files, {size / 1e6:,.0f} MB", file=log)
        subprocess.run([this.qetpack, "create", "--manifest", folder + ".manifest.tsv", folder + ".qet"], check=True)
        with open(folder + ".tar.zst", "wb") as out:
            tar = subprocess.Popen(["tar", "-cf", "-", "-C", folder, "."], stdout=subprocess.PIPE)
            subprocess.run(["zstd", "-3", "-T0", "-q", "-c"], stdin=tar.stdout, stdout=out, check=True)
            tar.stdout.close()
            if tar.wait() != 0:
                sys.exit("user_table: tar failed")
    del pool

    # The largest entry of the large files' archive, and its stored frames alone.
    large_qet = os.path.join(trees, "large.qet")
    doc = json.loads(subprocess.run([this.qetpack, "list", "--json", large_qet], stdout=subprocess.PIPE,
                                    check=True).stdout)
    entry = max(doc["entries"], key=lambda e: e["size"])
    entry_zst = os.path.join(work, "entry.zst")
    with open(large_qet, "rb") as src, open(entry_zst, "wb") as out:
        src.seek(entry["offset"])
        out.write(src.read(entry["stored"]))
    entry_key = [entry["namespace"], f"0x{entry['file_id']:08X}"]

    # Each pair does the same job: where both give bytes, they are the same bytes.
    output = lambda argv: subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    for mine, theirs in [([this.qetpack, "extract", os.path.join(full, "catalog.qet"), "eor/portal", CATALOG_ID],
                          ["zstd", "-dc", table_zst]),
                         ([this.qetpack, "extract", large_qet] + entry_key, ["zstd", "-dc", entry_zst]),
                         ([this.qetpack, "encode-table", table_tsv, "-"], ["zstd", "-dc", table_zst])]:
        if output(mine) != output(theirs):
            sys.exit(f"user_table: {' '.join(mine)} and {' '.join(theirs)} give different bytes")

    out_dir = os.path.join(work, "out")

    def fresh_out():
        shutil.rmtree(out_dir, ignore_errors=True)
        os.mkdir(out_dir)
        # Writes of the last extraction reach the disk now, not during the next command.
        os.sync()

    def python_env(b):
        return dict(os.environ, PYTHONPATH=b.pythonpath) if b.pythonpath else None

    def python(code):
        return lambda b: ([sys.executable, "-c", f"import quillmoor; {code}"], python_env(b)) if b.pythonpath else None

    zstd_table = [["zstd", "-dc", table_zst]]
    heads = [["head", "-q", "-c", "4096"] + archives]
    listing_ref = f"`mimecat --limit {rows}`"
    cases = [
        Case(f"mimecat: full listing (`--limit {rows}`)", "`zstd -dc` of the table's frame", zstd_table,
             lambda b: ([b.mimecat, full, "--limit", str(rows)], None)),
        Case("mimecat: `--limit 50`", "`zstd -dc` of the table's frame", zstd_table,
             lambda b: ([b.mimecat, full, "--limit", "50"], None)),
        Case(f"mimecat: `--token {token}`", "`zstd -dc` of the table's frame", zstd_table,
             lambda b: ([b.mimecat, full, "--token", token], None)),
        # Mounting reads each archive's head (one 4 KiB read), so the floor is opening and reading
        # that much of every archive.
        Case(f"mimecat: `--limit 50`, {len(archives):,} archives", "`head -c 4096` of each archive", heads,
             lambda b: ([b.mimecat, many, "--limit", "50"], None)),
        Case(f"qetpack which, {len(archives):,} archives", "`head -c 4096` of each archive", heads,
             lambda b: ([b.qetpack, "which", many], None)),
        # The archives' entries are stored plain, all but the one table, so `zstd -t` would test a
        # single frame: reading every byte of every archive is what checking them all cannot avoid.
        Case(f"qetpack check, {len(archives):,} archives", "`cat` of every archive", [["cat"] + archives],
             lambda b: ([b.qetpack, "check", many], None)),
        # `cat` of the same text: the cost of handing the listing to the pipe. An equivalent tar
        # would take 512 bytes a member (5 GB for ten million) and time tar's own format instead.
        Case(f"qetpack list, {INDEX_RECORDS:,} records", "`cat` of the same listing", [["cat", listing]],
             lambda b: ([b.qetpack, "list", big], None)),
        Case("qetpack extract, the table", "`zstd -dc` of its frame", zstd_table,
             lambda b: ([b.qetpack, "extract", os.path.join(full, "catalog.qet"), "eor/portal", CATALOG_ID], None)),
        Case(f"qetpack extract, one {entry['size'] / 1e6:.0f} MB entry", "`zstd -dc` of its frames",
             [["zstd", "-dc", entry_zst]],
             lambda b: ([b.qetpack, "extract", large_qet] + entry_key, None)),
        Case("qetpack decode-table", "`zstd -dc` of its frame", zstd_table,
             lambda b: ([b.qetpack, "decode-table", os.path.join(full, "catalog.qet")], None)),
        Case("qetpack encode-table", "`zstd -3` of the table", [["zstd", "-3", "-c", table_bin]],
             lambda b: ([b.qetpack, "encode-table", table_tsv, "-"], None)),
    ]
    for shape in SHAPES:
        folder = os.path.join(trees, shape.split()[0])
        cases.append(Case(f"qetpack create, {shape}", "`tar -c \\| zstd -3 -T0`",
                          [["tar", "-cf", "-", "-C", folder, "."], ["zstd", "-3", "-T0", "-q", "-c"]],
                          lambda b, f=folder: ([b.qetpack, "create", "--manifest", f + ".manifest.tsv", "-"], None),
                          os.sync))
    for shape in SHAPES:
        folder = os.path.join(trees, shape.split()[0])
        cases.append(Case(f"qetpack extract --all, {shape}", "`zstd -dc \\| tar -x`",
                          [["zstd", "-dcq", folder + ".tar.zst"], ["tar", "-x", "-C", out_dir]],
                          lambda b, f=folder: ([b.qetpack, "extract", "--all", "-C", out_dir, f + ".qet"], None),
                          fresh_out))
    cases += [
        Case("Python: `Content(path).catalog()`", listing_ref, [[this.mimecat, full, "--limit", str(rows)]],
             python(f"quillmoor.Content({full!r}).catalog()")),
        Case("Python: `Content(path).catalog().rows()`", listing_ref, [[this.mimecat, full, "--limit", str(rows)]],
             python(f"quillmoor.Content({full!r}).catalog().rows()")),
        Case("Python: `list(Content(path).catalog())`", listing_ref, [[this.mimecat, full, "--limit", str(rows)]],
             python(f"list(quillmoor.Content({full!r}).catalog())")),
    ]

    print(f"{rounds} interleaved rounds; every output into a pipe; medians; load average "
          f"{os.getloadavg()[0]:.2f}. Ratio: the build's time over the reference's, the median of "
          f"the rounds' ratios.\n")
    print("| case | reference | reference ms | " +
          " | ".join(f"{b.label} ms | {b.label} ratio | {b.label} peak RSS KiB" for b in builds) + " |")
    print("|---|---|---:|" + "---:|---:|---:|" * len(builds))
    for case in cases:
        measure(case, builds, rounds)
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
