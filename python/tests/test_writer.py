import os
import signal
import subprocess
import sys
import threading

import pytest

import quillmoor
from conftest import TABLE, write_archive


def entries(path):
    with quillmoor.Archive(path) as archive:
        return [(e.namespace, e.file_id, e.compressed, e.fallback, archive.read_entry(e)) for e in archive]


def test_bytes_paths_and_options(tmp_path):
    source = tmp_path / "motd.txt"
    source.write_bytes(b"welcome\n" * 1000)
    mutable = bytearray(b"before")
    out = tmp_path / "out.qet"
    with quillmoor.ArchiveWriter(out, level=19, jobs=2) as writer:
        writer.add("eor/lore", 1, source, compress=True)
        writer.add("eor/lore", 2, mutable, fallback=True)
        writer.add("eor/lore", 3, memoryview(b"view"), compress=True, level=1)
        writer.add("eor/lore", 2, b"repeat")
        mutable[:] = b"after"  # taken when added
    assert entries(out) == [("eor/lore", 1, True, False, b"welcome\n" * 1000),
                            ("eor/lore", 2, False, True, b"before"),
                            ("eor/lore", 2, False, False, b"repeat"),
                            ("eor/lore", 3, True, False, b"view")]
    # The same entries at the same level give the same bytes, whatever the threads.
    again = tmp_path / "again.qet"
    with quillmoor.ArchiveWriter(again, level=19, jobs=1) as writer:
        writer.add("eor/lore", 1, str(source), compress=True)
        writer.add("eor/lore", 2, b"before", fallback=True)
        writer.add("eor/lore", 3, b"view", compress=True, level=1)
        writer.add("eor/lore", 2, b"repeat")
    assert again.read_bytes() == out.read_bytes()


def test_failures_leave_the_old_file(tmp_path):
    out = write_archive(tmp_path / "out.qet", [("eor/lore", 1, b"old", {})])
    old = out.read_bytes()

    with pytest.raises(RuntimeError):
        with quillmoor.ArchiveWriter(out) as writer:
            writer.add("eor/lore", 1, b"new")
            raise RuntimeError("stop")
    assert out.read_bytes() == old

    with pytest.raises(quillmoor.Error) as e:
        with quillmoor.ArchiveWriter(out) as writer:
            writer.add("eor/lore", 1, b"new")
            writer.add("eor/lore", 2, tmp_path / "gone.bin")
    assert (e.value.message, e.value.causes) == (f"failed to read {tmp_path}/gone.bin",
                                                 ["No such file or directory (os error 2)"])
    assert out.read_bytes() == old

    writer = quillmoor.ArchiveWriter(out)
    writer.add("eor/lore", 1, b"new")
    del writer  # never closed: nothing is written
    assert out.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["out.qet"]  # no temporary file left


def test_bad_arguments(tmp_path):
    writer = quillmoor.ArchiveWriter(tmp_path / "out.qet")
    with pytest.raises(quillmoor.FormatError):
        writer.add("", 1, b"x")
    with pytest.raises(quillmoor.FormatError):
        writer.add("x" * 33, 1, b"x")
    with pytest.raises(ValueError, match="file id"):
        writer.add("eor/lore", 1 << 32, b"x")
    with pytest.raises(quillmoor.Error) as e:
        quillmoor.ArchiveWriter(tmp_path / "no" / "out.qet")
    assert str(e.value) == (f"failed to write {tmp_path}/no/out.qet\n\nCaused by:\n"
                            "    No such file or directory (os error 2)")
    writer.close()
    with pytest.raises(ValueError, match="closed"):
        writer.add("eor/lore", 1, b"x")


@pytest.mark.parametrize("call, message", [
    (lambda p: quillmoor.ArchiveWriter(p, jobs=0), "invalid value 0 for 'jobs': expected a number of threads from 1 to 256"),
    (lambda p: quillmoor.ArchiveWriter(p, jobs=257), "invalid value 257 for 'jobs': expected a number of threads from 1 to 256"),
    (lambda p: quillmoor.ArchiveWriter(p, jobs=20000), "invalid value 20000 for 'jobs': expected a number of threads from 1 to 256"),
    (lambda p: quillmoor.ArchiveWriter(p, level=99), "invalid value 99 for 'level': expected a compression level from 1 to 22"),
    (lambda p: quillmoor.ArchiveWriter(p, level=0), "invalid value 0 for 'level': expected a compression level from 1 to 22"),
    (lambda p: quillmoor.ArchiveWriter(p).add("eor/lore", 1, b"x", compress=True, level=23),
     "invalid value 23 for 'level': expected a compression level from 1 to 22"),
])
def test_what_qetpack_refuses_is_refused(tmp_path, call, message):
    """Thousands of threads are not started for a small write, nor is a level silently another."""
    with pytest.raises(ValueError) as e:
        call(tmp_path / "out.qet")
    assert str(e.value) == message


def test_errors_that_quote_bytes_not_utf8_are_errors(tmp_path):
    with pytest.raises(quillmoor.FormatError) as e:
        quillmoor.ArchiveWriter(tmp_path / "out.qet").add(b"\xfe" * 40, 1, b"x")
    assert "\ufffd" in str(e.value) and "\ufffd" in e.value.message


def test_an_add_whose_conversion_closed_the_writer_is_refused(tmp_path):
    """Converting an argument may run Python code; if that closes the writer, the entry is refused
    rather than added to a writer already written and gone."""
    writer = quillmoor.ArchiveWriter(tmp_path / "out.qet", jobs=1)
    writer.add("eor/lore", 1, b"first")

    class ClosesTheWriter:
        def __fspath__(self):
            writer.close()
            return str(tmp_path / "late.bin")

    with pytest.raises(ValueError, match="closed"):
        writer.add("eor/lore", 2, ClosesTheWriter())
    assert entries(tmp_path / "out.qet") == [("eor/lore", 1, False, False, b"first")]


def test_a_second_close_returns_once_the_archive_is_in_place(tmp_path):
    fifo = tmp_path / "feed"
    os.mkfifo(fifo)
    out = tmp_path / "out.qet"
    writer = quillmoor.ArchiveWriter(out, jobs=1)
    writer.add("eor/lore", 1, fifo)
    first = threading.Thread(target=writer.close)
    first.start()
    seen = []

    def close_again():
        writer.close()
        seen.append(out.exists())

    with open(fifo, "wb") as pipe:  # opens once the first close() reads the entry
        second = threading.Thread(target=close_again)
        second.start()
        second.join(0.2)  # a second close() that did not wait has returned by now
        pipe.write(b"fed")
    first.join()
    second.join()
    assert seen == [True]
    assert entries(out) == [("eor/lore", 1, False, False, b"fed")]


def test_a_close_after_a_failed_one_does_not_say_the_archive_is_written(tmp_path):
    """The second close() waits for the first, which fails on a missing file: it raises too,
    and so does any close() after, since no archive was put in place."""
    fifo = tmp_path / "feed"
    os.mkfifo(fifo)
    out = tmp_path / "out.qet"
    writer = quillmoor.ArchiveWriter(out, jobs=1)
    writer.add("eor/lore", 1, fifo)
    writer.add("eor/lore", 2, tmp_path / "missing.bin")
    failures = []

    def close_first():
        with pytest.raises(quillmoor.Error) as e:
            writer.close()
        failures.append(str(e.value))

    def close_again():
        with pytest.raises(ValueError, match="not written") as e:
            writer.close()
        failures.append(str(e.value))

    first = threading.Thread(target=close_first)
    first.start()
    with open(fifo, "wb") as pipe:  # opens once the first close() reads the entry
        second = threading.Thread(target=close_again)
        second.start()
        second.join(0.2)
        pipe.write(b"fed")
    first.join()
    second.join()
    assert len(failures) == 2
    with pytest.raises(ValueError, match="not written"):
        writer.close()
    assert not out.exists()


def test_ctrl_c_stops_close_and_keeps_the_old_file(tmp_path):
    """SIGINT while close() writes raises KeyboardInterrupt from close(), before the old file is
    replaced; the entry it was reading never ends on its own, so only the stop ends the write."""
    out = write_archive(tmp_path / "out.qet", [("eor/lore", 1, b"old", {})])
    old = out.read_bytes()
    fifo = tmp_path / "feed"
    os.mkfifo(fifo)

    def feed():
        try:
            with open(fifo, "wb") as pipe:  # opens once close() reads the entry
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(1024):  # 1 GiB, far more than a stop lets through
                    pipe.write(bytes(1 << 20))
        except BrokenPipeError:
            pass

    writer = quillmoor.ArchiveWriter(out, jobs=2)
    writer.add("eor/lore", 1, fifo, compress=True)
    thread = threading.Thread(target=feed)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            writer.close()
    finally:
        thread.join()
    assert out.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["feed", "out.qet"]
    assert writer.closed


def test_targets_that_are_not_regular_files(tmp_path):
    """A FIFO is refused before it is opened: opening it to write would wait for a reader, with
    the GIL held. A symbolic link is followed to the file it names, which is replaced."""
    os.mkfifo(tmp_path / "fifo.qet")
    (tmp_path / "to_fifo.qet").symlink_to("fifo.qet")
    (tmp_path / "dir.qet").mkdir()
    script = ("import sys, quillmoor\n"
              "try:\n"
              "    quillmoor.ArchiveWriter(sys.argv[1])\n"
              "except quillmoor.Error as e:\n"
              "    print(e)\n")
    for name, cause in [("fifo.qet", "regular files only"), ("to_fifo.qet", "regular files only"),
                        ("dir.qet", "Is a directory")]:
        run = subprocess.run([sys.executable, "-c", script, str(tmp_path / name)],
                             capture_output=True, text=True, timeout=30)
        assert cause in run.stdout, (name, run.stdout, run.stderr)

    target = write_archive(tmp_path / "target.qet", [("eor/lore", 1, b"old", {})])
    (tmp_path / "link.qet").symlink_to("target.qet")
    write_archive(tmp_path / "link.qet", [("eor/lore", 1, b"new", {})])
    assert (tmp_path / "link.qet").is_symlink()
    assert entries(target) == [("eor/lore", 1, False, False, b"new")]
    assert sorted(os.listdir(tmp_path)) == ["dir.qet", "fifo.qet", "link.qet", "target.qet",
                                            "to_fifo.qet"]


def test_long_calls_let_other_threads_run(tmp_path):
    """A large write releases the GIL: a Python thread keeps counting meanwhile."""
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(1 << 20) * 24)
    counted = []
    done = threading.Event()

    def count():
        n = 0
        while not done.is_set():
            n += 1
        counted.append(n)

    thread = threading.Thread(target=count)
    with quillmoor.ArchiveWriter(tmp_path / "out.qet", jobs=1) as writer:
        writer.add("eor/big", 1, big, compress=True, level=9)
        thread.start()
        writer.close()
    done.set()
    thread.join()
    assert counted[0] > 1000
