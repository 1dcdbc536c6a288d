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
