import os
import struct
import subprocess

import pytest

import quillmoor

TABLE = ("eor/portal", 0x0E000007)


@pytest.fixture
def sample():
    """The sample content scripts/demo builds, with mimecat beside it; skipped without the tools."""
    content = os.environ.get("QUILLMOOR_SAMPLE_CONTENT")
    if not content or not os.path.isdir(content):
        pytest.skip("the sample content is built with the tools")
    return content


def run_mimecat(*args):
    mimecat = os.environ.get("MIMECAT")
    if not mimecat:
        pytest.skip("mimecat is built with the tools")
    return subprocess.run([mimecat, *args], capture_output=True, text=True)


def small_table(**changes):
    table = quillmoor.Table(
        tokens=[quillmoor.TokenEntry("wave", "Wave"), quillmoor.TokenEntry("bow", "Bow"),
                quillmoor.TokenEntry("lost", "Nowhere")],
        poses=[quillmoor.PoseEntry("Wave", "You wave.", "%n waves."),
               quillmoor.PoseEntry("Bow", "You bow.", "")])
    for name, value in changes.items():
        setattr(table, name, value)
    return quillmoor.encode_table(table)


def write_archive(path, entries, namespaces=()):
    """entries: (namespace, file_id, bytes, options) tuples."""
    with quillmoor.ArchiveWriter(path, jobs=1) as writer:
        for namespace, file_id, data, options in entries:
            writer.add(namespace, file_id, data, **options)
        for namespace in namespaces:
            writer.add_namespace(namespace)
    return path


def patch(data, offset, fmt, value):
    """The bytes with one little-endian field replaced."""
    data = bytearray(data)
    struct.pack_into("<" + fmt, data, offset, value)
    return bytes(data)
