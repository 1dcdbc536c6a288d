import os
import subprocess
import sys

import pytest

from conftest import run_mimecat


def run(*args):
    return subprocess.run([sys.executable, "-m", "quillmoor", *args], capture_output=True)


@pytest.mark.parametrize("args", [
    [], ["--limit", "100000"], ["--limit", "0"], ["--token", "bow"], ["--token", "café"],
    ["--token", "no such token"]])
def test_catalog_is_mimecats_report(sample, args):
    mimecat = run_mimecat(sample, *args)
    ours = run("catalog", sample, *args)
    assert (ours.returncode, ours.stdout.decode(), ours.stderr.decode()) == \
        (mimecat.returncode, mimecat.stdout, mimecat.stderr)


def test_catalog_errors_are_mimecats(tmp_path):
    missing = str(tmp_path / "nothing-here")
    mimecat = run_mimecat(missing)
    ours = run("catalog", missing)
    assert (ours.returncode, ours.stdout, ours.stderr.decode()) == (1, b"", mimecat.stderr)
    assert run("catalog", missing, "--limit", "x").returncode == 2
    assert run_mimecat("").returncode == run("catalog", "").returncode == 2


@pytest.mark.parametrize("args", [
    ["--limit", "1_000"], ["--limit", " 3"], ["--limit", "\uff15"], ["--limit", str(2**64)],
    ["--limit", "+"], ["--limit=-0"], ["--lim", "3"], ["--tok", "bow"], ["--token", "a", "--token", "bow"],
    ["--limit", "1", "--limit", "2"], ["--token", b"bow\xff"]])
def test_catalog_refuses_what_mimecat_refuses(sample, args):
    mimecat = os.environ.get("MIMECAT") or pytest.skip("mimecat is built with the tools")
    assert subprocess.run([mimecat, sample, *args], capture_output=True).returncode == 2
    assert run("catalog", sample, *args).returncode == 2


def test_catalog_takes_what_mimecat_takes(sample):
    for limit in ["+3", "003", str(2**64 - 1)]:
        assert run("catalog", sample, "--limit", limit).stdout == run_mimecat(sample, "--limit", limit).stdout.encode()


def test_diff(sample):
    changed = run("diff", os.path.join(sample, "base.qet"), sample)
    assert changed.returncode == 1
    assert changed.stdout.decode().splitlines()[:2] == [
        "+ applaud => Clap => %n claps enthusiastically.",
        "~ bow => Bow => %n bows low with a flourish. -> Bow => %n bows so low their hat brushes the cobbles."]
    same = run("diff", sample, sample)
    assert (same.returncode, same.stdout) == (0, b"")
    failed = run("diff", os.path.join(sample, "nothing"), sample)
    assert failed.returncode == 2 and failed.stderr.startswith(b"quillmoor diff: failed to open QET path ")


def unwritable_outputs():
    """Standard outputs a write fails on: a pipe whose reader is gone, a full device."""
    read, write = os.pipe()
    os.close(read)
    yield write
    os.close(write)
    with open("/dev/full", "wb") as full:
        yield full.fileno()


@pytest.mark.parametrize("args", [[], ["--token", "bow"]])
def test_a_failed_write_is_mimecats(sample, args):
    for out in unwritable_outputs():
        mimecat = os.environ.get("MIMECAT") or pytest.skip("mimecat is built with the tools")
        theirs = subprocess.run([mimecat, sample, *args], stdout=out, stderr=subprocess.PIPE)
        ours = subprocess.run([sys.executable, "-m", "quillmoor", "catalog", sample, *args],
                              stdout=out, stderr=subprocess.PIPE)
        assert (ours.returncode, ours.stderr) == (theirs.returncode, theirs.stderr)
        assert theirs.returncode == 101
    for out in unwritable_outputs():
        differ = subprocess.run([sys.executable, "-m", "quillmoor", "diff", os.path.join(sample, "base.qet"),
                                 sample], stdout=out, stderr=subprocess.PIPE)
        assert differ.returncode == 2 and differ.stderr.startswith(b"failed printing to stdout: ")
