import errno
import os
import pickle
import subprocess
import sys
import threading
from collections.abc import Sequence

import pytest

import quillmoor
from conftest import TABLE, run_mimecat, small_table, write_archive


def mimecat_rows(content):
    out = run_mimecat(content, "--limit", "100000").stdout.splitlines()
    rows = []
    for line in out[1:]:
        token, pose, text = line.split(" => ", 2)
        rows.append((token, pose, None if text == "<missing>" else text))
    return rows


def mimecat_error(*args):
    """mimecat's error report as str() gives it: without "Error: " and the final newline."""
    report = run_mimecat(*args)
    assert report.returncode == 1 and report.stderr.startswith("Error: ")
    return report.stderr[len("Error: "):-1]


def test_catalog_is_mimecats_listing(sample):
    catalog = quillmoor.Content(sample).catalog()
    rows = mimecat_rows(sample)
    assert len(catalog) == len(rows) == 62
    assert [tuple(r) for r in catalog] == rows
    assert [tuple(r) for r in catalog.rows()] == rows
    assert tuple(catalog[-1]) == rows[-1] and [tuple(r) for r in catalog[10:13]] == rows[10:13]
    assert [tuple(r) for r in catalog[::25]] == rows[::25]
    row = catalog[0]
    assert (row.token, row.pose, row.text) == rows[0]
    with pytest.raises(IndexError):
        catalog[62]


def test_a_row_reads_as_its_tuple(sample):
    catalog = quillmoor.Content(sample).catalog()
    row, other = catalog[0], quillmoor.Content(sample).catalog()[0]
    t = tuple(row)
    token, pose, text = row
    assert (token, pose, text) == t == (row.token, row.pose, row.text) and row._fields == ("token", "pose", "text")
    assert row == t and t == row and row == other and row is not other and not row != t
    assert hash(row) == hash(t) and {t: 1}[row] == 1 and len({row, other, t}) == 1
    assert (row[0], row[-1], row[1:], len(row), token in row) == (t[0], t[-1], t[1:], 3, True)
    assert row < catalog[1] and sorted([catalog[1], row]) == [row, catalog[1]] and row != t + ("x",)
    assert pickle.loads(pickle.dumps(row)) == t
    # A Sequence, as registered and stubbed, has the tuple's index() and count().
    assert isinstance(row, Sequence) and (row.index(t[1]), row.count(t[0]), row.count("x")) == (1, 1, 0)
    with pytest.raises(ValueError):
        row.index("x")
    assert repr(row) == f"quillmoor.CatalogRow(token={t[0]!r}, pose={t[1]!r}, text={t[2]!r})"
    assert row.text is row.text  # made once
    with pytest.raises(IndexError):
        row[3]
    missing = next(r for r in catalog if r.text is None)
    assert missing[2] is None and missing == (missing.token, missing.pose, None)
    with pytest.raises(TypeError):
        type(row)()


def test_rows_across_batches_and_threads(tmp_path):
    """Rows past the first batch have their own token and their pose's texts, a pose the table lacks
    gives None, and threads sharing one iterator get each row once."""
    tokens = [quillmoor.TokenEntry(f"t{i:05}", f"P{i % 7}" if i % 11 else "Gone") for i in range(9000)]
    poses = [quillmoor.PoseEntry(f"P{k}", f"You {k}.", f"%n {k}.") for k in range(7)]
    table = quillmoor.encode_table(quillmoor.Table(tokens=tokens, poses=poses))
    catalog = quillmoor.Content(write_archive(tmp_path / "a.qet", [(*TABLE, table, {})])).catalog()
    expected = [(f"t{i:05}", *((f"P{i % 7}", f"%n {i % 7}.") if i % 11 else ("Gone", None)))
                for i in range(9000)]
    assert [tuple(r) for r in catalog] == expected
    assert [tuple(r) for r in catalog.rows()] == expected
    for _ in range(20):
        rows = iter(catalog)
        start = threading.Barrier(4)
        got = [[] for _ in range(4)]

        def take(out):
            start.wait()
            out.extend(r.token for r in rows)

        threads = [threading.Thread(target=take, args=(out,)) for out in got]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(sum(got, [])) == [row[0] for row in expected]
        assert next(rows, None) is None


def test_resolve_is_mimecats_token_report(sample):
    content = quillmoor.Content(sample)
    for token in ["bow", "café", "moonwalk", "hmm"]:
        report = dict(l.split(": ", 1) for l in run_mimecat(sample, "--token", token).stdout.splitlines())
        r = content.resolve(token)
        assert (r.token, r.pose) == (report["token"], report["pose"])
        assert r.my_emote == (None if report["my_emote"] == "<missing>" else report["my_emote"])
        assert r.other_emote == (None if report["other_emote"] == "<missing>" else report["other_emote"])
    assert content.resolve("no such token") is None
    assert "bow" in content.catalog() and "Bow" not in content.catalog()


def test_read_through_precedence_and_sources(sample):
    content = quillmoor.Content(sample)
    assert content.sources == [os.path.join(sample, "base.qet"), os.path.join(sample, "patch.qet")]
    # patch.qet's regular entry beats base.qet's fallback one.
    with quillmoor.Archive(os.path.join(sample, "patch.qet")) as patch:
        assert content.read(*TABLE) == patch.read(*TABLE)
    with open(os.path.join(os.path.dirname(__file__), "../../examples/lore/motd.txt"), "rb") as f:
        assert content.read("eor/portal", 0x0E000001) == f.read()
    # One archive, named without its extension, as mimecat takes it.
    assert quillmoor.Content(os.path.join(sample, "base")).sources == [os.path.join(sample, "base.qet")]


def test_errors_carry_mimecats_text(tmp_path):
    missing = tmp_path / "nothing-here"
    with pytest.raises(quillmoor.Error) as e:
        quillmoor.Content(missing)
    assert str(e.value) == mimecat_error(str(missing))
    assert e.value.message == f"failed to open QET path {missing}"

    write_archive(tmp_path / "a.qet", [("eor/lore", 1, b"x", {})])
    content = quillmoor.Content(tmp_path)
    with pytest.raises(quillmoor.MissingAssetError) as e:
        content.catalog()
    assert str(e.value) == mimecat_error(str(tmp_path))
    assert e.value.causes == [f"Missing asset eor/portal:0x0E000007 (chat pose table) while "
                              f"reading client data from {tmp_path}."]
    with pytest.raises(LookupError, match=r"^Missing asset eor/lore:0x00000002 while reading"):
        content.read("eor/lore", 2)
    with pytest.raises(quillmoor.MissingAssetError, match=r"\(chat pose table\)"):
        content.read(*TABLE)

    write_archive(tmp_path / "a.qet", [(*TABLE, b"abc", {})])
    with pytest.raises(quillmoor.FormatError) as e:
        quillmoor.Content(tmp_path).catalog()
    assert str(e.value) == mimecat_error(str(tmp_path))
    assert e.value.causes[0] == "failed to parse chat pose table"
    assert "While parsing field 'id' in ChatPoseTable" in e.value.causes[1]


MISSING_FILES = {
    "content path": lambda p: quillmoor.Content(p / "nothing-here"),
    "content archive": lambda p: quillmoor.Content(p / "nothing.qet"),
    "archive": lambda p: quillmoor.Archive(p / "nothing.qet"),
    "folder of a new archive": lambda p: quillmoor.ArchiveWriter(p / "no-folder" / "a.qet"),
}


@pytest.mark.parametrize("name", sorted(MISSING_FILES))
def test_a_missing_file_is_also_file_not_found(tmp_path, name):
    with pytest.raises(FileNotFoundError) as e:
        MISSING_FILES[name](tmp_path)
    assert isinstance(e.value, quillmoor.Error) and isinstance(e.value, quillmoor.MissingFileError)
    assert e.value.errno == errno.ENOENT and str(e.value).startswith(e.value.message)


def test_what_is_there_but_fails_is_not_file_not_found(tmp_path):
    (tmp_path / "a.qet").write_bytes(b"not an archive")
    for failing in [lambda: quillmoor.Archive(tmp_path / "a.qet"), lambda: quillmoor.Content(tmp_path / "a"),
                    lambda: quillmoor.ArchiveWriter(tmp_path)]:
        with pytest.raises(quillmoor.Error) as e:
            failing()
        assert not isinstance(e.value, FileNotFoundError)


def test_a_file_that_cannot_be_reached_is_not_missing(tmp_path):
    """There, but a folder on the way is a file or one the user may not enter: not FileNotFoundError,
    whatever the library says, as open() would not say it."""
    (tmp_path / "a.qet").write_bytes(b"not an archive")
    failing = [lambda: quillmoor.Content(tmp_path / "a.qet" / "b.qet")]
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.mkdir()
        write_archive(locked / "a.qet", [(*TABLE, small_table(), {})])
        locked.chmod(0)
        failing.append(lambda: quillmoor.Content(locked / "a.qet"))
    for fail in failing:
        with pytest.raises(quillmoor.Error) as e:
            fail()
        assert not isinstance(e.value, FileNotFoundError), str(e.value)


def test_errors_that_quote_bytes_not_utf8_are_errors(tmp_path):
    write_archive(tmp_path / "a.qet", [("eor/lore", 1, b"x", {})])
    with pytest.raises(quillmoor.Error) as e:
        quillmoor.Content(tmp_path).read(b"x\xff", 1)
    assert "x\ufffd" in str(e.value)


def test_threads_asking_for_the_catalog_share_one_read(tmp_path):
    write_archive(tmp_path / "a.qet", [(*TABLE, small_table(), {"compress": True})])
    for _ in range(20):
        content = quillmoor.Content(tmp_path)
        start = threading.Barrier(4)
        got = []

        def ask():
            start.wait()
            got.append(content.catalog())

        threads = [threading.Thread(target=ask) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(c is got[0] for c in got)


def test_skipped_archives_are_reported(tmp_path):
    write_archive(tmp_path / "b.qet", [(*TABLE, small_table(), {})])
    (tmp_path / "a.qet").write_bytes(b"not an archive")
    content = quillmoor.Content(str(tmp_path).encode())
    assert content.sources == [str(tmp_path / "b.qet")]
    [(path, reason)] = content.skipped
    assert path == str(tmp_path / "a.qet") and reason.startswith(f"Could not open QET archive {path}: ")
    assert content.resolve("wave") == ("wave", "Wave", "You wave.", "%n waves.")
    assert content.resolve("lost") == ("lost", "Nowhere", None, None)


def test_readme_diff_script(sample):
    script = os.path.join(os.path.dirname(__file__), "../../examples/python/diff_catalogs.py")
    run = lambda *paths: subprocess.run([sys.executable, script, *paths], capture_output=True, text=True)
    changed = run(os.path.join(sample, "base.qet"), sample)
    assert changed.returncode == 1
    assert changed.stdout.splitlines()[:2] == [
        "+ applaud => Clap => %n claps enthusiastically.",
        "~ bow => Bow => %n bows low with a flourish. -> Bow => %n bows so low their hat brushes the cobbles."]
    assert run(sample, sample).returncode == 0 and run(sample, sample).stdout == ""
    failed = run(os.path.join(sample, "nothing"), sample)
    assert failed.returncode == 2 and failed.stderr.startswith("diff_catalogs: failed to open QET path ")
