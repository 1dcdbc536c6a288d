import os
import threading

import pytest

import quillmoor
from conftest import TABLE, patch, small_table, write_archive


def test_namespaces_records_and_reads(tmp_path):
    table = small_table()
    path = write_archive(tmp_path / "a.qet", [
        ("eor/lore", 2, b"second", {"compress": True}),
        ("eor/lore", 1, b"first", {"fallback": True, "type_id": 7, "storage_id": 3}),
        (*TABLE, table, {"compress": True, "level": 19}),
    ], namespaces=["eor/empty"])
    with quillmoor.Archive(path) as archive:
        assert archive.namespaces == ["eor/empty", "eor/lore", "eor/portal"]
        records = list(archive)
        assert [(e.namespace, e.file_id, e.size, e.compressed, e.fallback) for e in records] == [
            ("eor/lore", 1, 5, False, True), ("eor/lore", 2, 6, True, False),
            ("eor/portal", 0x0E000007, len(table), True, False)]
        assert (records[0].type_id, records[0].storage_id, records[0].stored_size) == (7, 3, 5)
        assert records[0].namespace_bytes == b"eor/lore".ljust(32, b"\0")
        assert archive.read("eor/lore", 2) == b"second"
        assert archive.read(*TABLE) == table
        assert [archive.read_entry(e) for e in records[:2]] == [b"first", b"second"]
        assert archive.find("eor/lore", 1).fallback and archive.find("eor/lore", 9) is None
        with pytest.raises(quillmoor.MissingAssetError):
            archive.read("eor/lore", 9)
        with pytest.raises(quillmoor.FormatError):
            archive.read("", 1)
    assert archive.closed
    with pytest.raises(ValueError, match="closed"):
        archive.read("eor/lore", 1)


def test_opening_errors_name_the_archive(tmp_path):
    with pytest.raises(quillmoor.Error) as e:
        quillmoor.Archive(tmp_path / "none.qet")
    # the system's failure, not the archive's bytes
    assert type(e.value) is quillmoor.MissingFileError and not isinstance(e.value, ValueError)
    assert str(e.value) == (f"Could not open QET archive {tmp_path}/none.qet: Failed to open file at "
                            f"{tmp_path}/none.qet: No such file or directory (os error 2)")
    assert e.value.causes == []
    (tmp_path / "bad.qet").write_bytes(b"XYZ\0" + bytes(40))
    with pytest.raises(quillmoor.FormatError, match=r"^Could not open QET archive .*bad\.qet: "):
        quillmoor.Archive(tmp_path / "bad.qet")


def test_many_records_iterate_in_batches(tmp_path):
    path = tmp_path / "big.qet"
    with quillmoor.ArchiveWriter(path, jobs=1) as writer:
        for i in range(70000):
            writer.add("eor/many", i, b"")
    with quillmoor.Archive(path) as archive:
        ids = [e.file_id for e in archive]
    assert ids == list(range(70000))


def test_threads_sharing_an_iterator_take_turns(tmp_path):
    """Each record is given once, to one of the threads, whichever of them fills the next batch."""
    path = tmp_path / "many.qet"
    with quillmoor.ArchiveWriter(path, jobs=1) as writer:
        for i in range(3000):
            writer.add("eor/many", i, b"")
    with quillmoor.Archive(path) as archive:
        for _ in range(40):
            records = iter(archive)
            start = threading.Barrier(4)
            got = [[] for _ in range(4)]

            def take(out):
                start.wait()
                out.extend(e.file_id for e in records)

            threads = [threading.Thread(target=take, args=(out,)) for out in got]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert sorted(sum(got, [])) == list(range(3000))


def test_errors_that_quote_bytes_not_utf8_are_errors(tmp_path):
    path = write_archive(tmp_path / "a.qet", [("eor/lore", 1, b"x", {})])
    with quillmoor.Archive(path) as archive:
        with pytest.raises(quillmoor.FormatError) as e:
            archive.find(b"\xff" * 40, 1)
    assert "\ufffd" in str(e.value)


def test_close_ends_iterations_and_waits_for_no_read(tmp_path):
    path = write_archive(tmp_path / "a.qet", [("eor/big", i, os.urandom(1 << 20), {"compress": True})
                                              for i in range(8)])
    archive = quillmoor.Archive(path)
    records = iter(archive)
    first = next(records)
    opened = len(os.listdir("/proc/self/fd"))
    archive.close()
    # An iterator taken before close() neither goes on nor holds the file open.
    assert len(os.listdir("/proc/self/fd")) == opened - 1
    with pytest.raises(ValueError, match="closed"):
        next(records)
    with pytest.raises(ValueError, match="closed"):
        iter(archive)

    # A read that runs without the GIL keeps its own handle: a close meanwhile does not cut it.
    archive = quillmoor.Archive(path)
    read, refused = [], []

    def read_until_closed():
        try:
            while True:
                read.append(archive.read_entry(first))
        except ValueError as e:
            refused.append(e)

    reader = threading.Thread(target=read_until_closed)
    reader.start()
    archive.close()
    reader.join()
    assert all(len(r) == 1 << 20 for r in read) and len(refused) == 1


def metadata_at(data):
    return int.from_bytes(data[12:20], "little") - int.from_bytes(data[20:24], "little")


# Header and namespace fields that say where or how much, set to what the file cannot hold:
# (offset in the file, struct format, value).
HOSTILE = {
    "entry count past the index": lambda d: (8, "I", 0xFFFFFFFF),
    "index offset past the end": lambda d: (12, "Q", 1 << 62),
    "metadata larger than the file": lambda d: (20, "I", 0xFFFFFFF0),
    "version": lambda d: (4, "I", 99),
    "namespace count": lambda d: (metadata_at(d), "I", 0x10000000),
    "namespace run past the index": lambda d: (metadata_at(d) + 4 + 36, "I", 1000),
}


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_archives_raise(tmp_path, case):
    good = write_archive(tmp_path / "good.qet", [(*TABLE, small_table(), {"compress": True})]).read_bytes()
    offset, fmt, value = HOSTILE[case](good)
    path = tmp_path / "bad.qet"
    path.write_bytes(patch(good, offset, fmt, value))
    with pytest.raises(quillmoor.Error):
        with quillmoor.Archive(path) as archive:
            list(archive)
            archive.read(*TABLE)
    with pytest.raises(quillmoor.Error):
        quillmoor.Content(path).catalog()


def test_hostile_records_raise_on_read(tmp_path):
    good = write_archive(tmp_path / "good.qet", [(*TABLE, small_table(), {"compress": True})]).read_bytes()
    index = int.from_bytes(good[12:20], "little")
    at, stored = int.from_bytes(good[index + 40:index + 48], "little"), int.from_bytes(good[index + 52:index + 56], "little")
    cases = [
        patch(good, index + 40, "Q", len(good) - 2),  # stored bytes past the end
        patch(good, index + 48, "I", 0xFFFFFFFF),  # a decompressed size the frame does not give
        patch(good, index + 52, "I", 0xFFFFFFFF),  # a stored size past the end
        good[:at] + bytes(stored) + good[at + stored:],  # the frame zeroed
    ]
    for i, data in enumerate(cases):
        path = tmp_path / f"bad{i}.qet"
        path.write_bytes(data)
        with quillmoor.Archive(path) as archive:
            [entry] = list(archive)
            with pytest.raises(quillmoor.Error):
                archive.read_entry(entry)
