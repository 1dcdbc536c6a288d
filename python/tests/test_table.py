import pytest

import quillmoor
from conftest import TABLE, small_table

T, P = quillmoor.TokenEntry, quillmoor.PoseEntry


def sample_table_bytes(sample):
    return quillmoor.Content(sample).read(*TABLE)


def test_sample_table_round_trips(sample):
    data = sample_table_bytes(sample)
    table = quillmoor.decode_table(data)
    assert table.id == 0x0E000007 and table.tail is None
    assert quillmoor.encode_table(table) == data
    cafe = next(e for e in table.tokens if e.token.text == "café")
    assert cafe.token.stored == "café".encode("utf-8-sig") and str(cafe.pose) == "Sip"
    # Each row the catalog lists comes from the table.
    poses = {e.pose.text: e for e in table.poses}
    for row in quillmoor.Content(sample).catalog():
        assert row.text == (poses[row.pose].other_emote.text if row.pose in poses else None)


ODD_TABLES = {
    # windows-1252 and UTF-16 text, non-zero padding, a repeated key
    "stored forms": quillmoor.Table(
        tokens=[T(b"caf\xe9", quillmoor.Text(b"Sip", b"\x05")), T("café", "Sip"), T("wave", "Wave")],
        poses=[P("Wave", "You wave.", quillmoor.Text(b"\xff\xfeH\x00")), P("Sip", "\x01", "")],
        tokens_word=0x1234, poses_word=7),
    "bytes after the end": quillmoor.Table(tokens=[T("a", "B")], poses=[P("B", "x", "y")],
                                           tail=b"\0\0\0\0\xff"),
    "cut short": quillmoor.Table(tokens=[T("a", "B")], poses=[P("B", "x", "y")], tail=b""),
    "no poses": quillmoor.Table(tokens=[T("a", "B")], id=1),
    "empty": quillmoor.Table(),
}


@pytest.mark.parametrize("name", sorted(ODD_TABLES))
def test_odd_tables_round_trip(name):
    data = quillmoor.encode_table(ODD_TABLES[name])
    table = quillmoor.decode_table(data)
    assert quillmoor.encode_table(table) == data
    original = ODD_TABLES[name]
    assert (table.id, table.tokens_word, table.poses_word) == (original.id, original.tokens_word, original.poses_word)
    assert table.tokens == original.tokens


def test_stored_forms_decode_as_the_client_does():
    table = quillmoor.decode_table(quillmoor.encode_table(ODD_TABLES["stored forms"]))
    assert [e.token.text for e in table.tokens] == ["café", "café", "wave"]
    assert table.tokens[0].pose == quillmoor.Text(b"Sip", b"\x05")
    assert table.tokens[1].token.stored == b"\xef\xbb\xbfcaf\xc3\xa9"
    assert str(table.poses[0].other_emote) == "H"


def test_final_padding_is_the_tail_only():
    """Odd bytes after the last text are the tail's, not also that text's padding: appending a pose
    would otherwise write them twice."""
    data = quillmoor.encode_table(quillmoor.Table(tokens=[T("a", "B")],
                                                  poses=[P("B", "x", quillmoor.Text(b"y", b"\x05"))]))
    table = quillmoor.decode_table(data)
    assert table.poses[-1].other_emote == quillmoor.Text(b"y") and table.tail == b"\x05"
    table.poses.append(P("C", "z", "w"))
    assert quillmoor.encode_table(table).count(b"\x05") == 1


@pytest.mark.parametrize("stored, padding, room", [
    (b"a", b"\x01\x02", "1 byte"), (b"ab", b"\x07", "0 bytes"), (b"", b"\x01\x02\x03", "2 bytes")])
def test_padding_that_does_not_fit_is_refused(stored, padding, room):
    with pytest.raises(quillmoor.FormatError) as e:
        quillmoor.Text(stored, padding)
    assert str(e.value) == (f"padding gives {len(padding)} byte{'s' if len(padding) > 1 else ''}, "
                            f"but a text of {len(stored)} byte{'' if len(stored) == 1 else 's'} once "
                            f"stored leaves room for {room} of padding")


def test_edited_table_stays_well_formed(tmp_path):
    table = quillmoor.decode_table(small_table())
    table.tokens.append(T("hi", "Wave"))
    table.poses[0].other_emote = "%n waves cheerfully."
    table.poses.append(P("Nowhere", "You go.", "%n goes."))
    path = tmp_path / "mod.qet"
    with quillmoor.ArchiveWriter(path) as writer:
        writer.add(*TABLE, quillmoor.encode_table(table))
    content = quillmoor.Content(path)
    assert content.resolve("hi") == ("hi", "Wave", "You wave.", "%n waves cheerfully.")
    assert content.resolve("lost").other_emote == "%n goes."
    assert quillmoor.decode_table(content.read(*TABLE)).tail is None


def test_a_text_equals_texts_not_strs():
    """Equal and hashed by what is stored, as bytes are; a str never matches, and the comparison
    says so rather than let a script silently match nothing."""
    bom, plain = quillmoor.Text("café".encode("utf-8-sig")), quillmoor.Text(b"caf\xe9")
    assert bom.text == plain.text == "café" and bom != plain
    assert bom == quillmoor.Text.of("café") and hash(bom) == hash(quillmoor.Text.of("café"))
    assert len({bom, plain, quillmoor.Text.of("café")}) == 2
    with pytest.warns(UserWarning, match=r"compare its \.text"):
        assert not bom == "café"
    with pytest.warns(UserWarning):
        assert "café" != bom
    assert bom != b"\xef\xbb\xbfcaf\xc3\xa9" and bom != 1


def test_errors():
    with pytest.raises(quillmoor.FormatError) as e:
        quillmoor.decode_table(b"abc")
    assert e.value.message == "failed to parse chat pose table"
    assert "While parsing field 'id' in ChatPoseTable" in str(e.value)
    with pytest.raises(quillmoor.FormatError, match="65536"):
        quillmoor.encode_table(quillmoor.Table(tokens=[T("a" * 65536, "B")]))
    with pytest.raises(TypeError):
        quillmoor.encode_table(quillmoor.Table(tokens=[("a", "B")]))
    with pytest.raises(TypeError):
        T(1, "B")
