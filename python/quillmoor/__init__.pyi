import os
from types import TracebackType
from typing import Iterator, Optional, Sequence, Union, overload

_StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Field = Union[str, bytes, "Text"]

__version__: str

class Error(Exception):
    """A failure of the quillmoor libraries; str() is the report mimecat and qetpack print:
    the message, then its causes, outermost first."""

    message: str
    causes: list[str]

class MissingAssetError(Error, LookupError):
    """No mounted source, or not the archive, has the asset."""

class MissingFileError(Error, FileNotFoundError):
    """The file or folder named is not there: a content path, an archive, the folder of a new
    archive. errno is ENOENT; str() stays the report."""

class FormatError(Error, ValueError):
    """Bytes that are not a sound archive or table, or a value that does not fit its field."""

class CatalogRow(Sequence[Optional[str]]):
    """A row that reads as the tuple (token, pose, text): indexing, iteration, unpacking,
    comparison and hashing are the tuple's, and the items are also named. Its texts are made when
    first read. Not a tuple itself: tuple(row) makes one (for json, or to concatenate)."""

    _fields: tuple[str, str, str]
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> Optional[str]: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[Optional[str], ...]: ...
    def __iter__(self) -> Iterator[Optional[str]]: ...
    def __eq__(self, other: object) -> bool: ...
    def __lt__(self, other: Union["CatalogRow", tuple[Optional[str], ...]]) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def token(self) -> str: ...
    @property
    def pose(self) -> str: ...
    @property
    def text(self) -> Optional[str]:
        """The text others see; None when the pose has no emotes."""

class Resolution(tuple[str, str, Optional[str], Optional[str]]):
    """A tuple whose items are also named; the emotes are None when the pose has none."""

    _fields: tuple[str, str, str, str]
    @property
    def token(self) -> str: ...
    @property
    def pose(self) -> str: ...
    @property
    def my_emote(self) -> Optional[str]: ...
    @property
    def other_emote(self) -> Optional[str]: ...

class Catalog:
    """The soul-emote catalog: rows in token byte order, as mimecat lists them."""

    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[CatalogRow]: ...
    @overload
    def __getitem__(self, index: int) -> CatalogRow: ...
    @overload
    def __getitem__(self, index: slice) -> list[CatalogRow]: ...
    def __contains__(self, token: str) -> bool: ...
    def rows(self) -> list[CatalogRow]: ...
    def resolve(self, token: str) -> Optional[Resolution]: ...
    @property
    def poses(self) -> list[tuple[str, str, str]]: ...

class Content:
    """QET content mounted as mimecat mounts it: a folder of archives, or one archive."""

    def __init__(self, path: _StrPath) -> None: ...
    def catalog(self) -> Catalog: ...
    def resolve(self, token: str) -> Optional[Resolution]: ...
    def read(self, namespace: str, file_id: int) -> bytes: ...
    @property
    def sources(self) -> list[str]: ...
    @property
    def skipped(self) -> list[tuple[str, str]]: ...

class Entry:
    """One record of an archive's index."""

    @property
    def namespace(self) -> str: ...
    @property
    def namespace_bytes(self) -> bytes: ...
    @property
    def file_id(self) -> int: ...
    @property
    def offset(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def stored_size(self) -> int: ...
    @property
    def compressed(self) -> bool: ...
    @property
    def fallback(self) -> bool: ...
    @property
    def flags(self) -> int: ...
    @property
    def type_id(self) -> int: ...
    @property
    def storage_id(self) -> int: ...

class Archive:
    """One QET archive, read-only; a context manager."""

    def __init__(self, path: _StrPath) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def namespaces(self) -> list[str]: ...
    def __iter__(self) -> Iterator[Entry]: ...
    def find(self, namespace: str, file_id: int) -> Optional[Entry]: ...
    def read(self, namespace: str, file_id: int) -> bytes: ...
    def read_entry(self, entry: Entry) -> bytes: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Archive": ...
    def __exit__(
        self,
        type: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...

class ArchiveWriter:
    """Writes a QET archive; it appears whole on close(), and a failure leaves any old file as it was.

    jobs: threads from 1 to 256 (None: the cores); level: 1 to 22. Ctrl-C during close() stops the
    write and raises KeyboardInterrupt, the old file in place.
    """

    def __init__(self, path: _StrPath, level: int = 3, jobs: Optional[int] = None) -> None: ...
    def add(
        self,
        namespace: str,
        file_id: int,
        data: Union[bytes, bytearray, memoryview, _StrPath],
        *,
        compress: bool = False,
        fallback: bool = False,
        level: Optional[int] = None,
        type_id: int = 0,
        storage_id: int = 0,
    ) -> None: ...
    def add_namespace(self, namespace: str) -> None: ...
    def close(self) -> None: ...
    def abandon(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "ArchiveWriter": ...
    def __exit__(
        self,
        type: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...

class Text:
    """A table string as stored, with its padding when not zeros; .text and str() decode it as the
    client does.

    Texts compare and hash by what is stored, as bytes do, so a Text never equals a str (and
    comparing one warns): compare `.text` with a str, or a Text with `Text.of(str)`.
    """

    def __init__(self, stored: bytes, padding: bytes = b"") -> None: ...
    @staticmethod
    def of(text: str) -> "Text": ...
    @property
    def stored(self) -> bytes: ...
    @property
    def padding(self) -> bytes: ...
    @property
    def text(self) -> str:
        """The decoded text: what to compare with a str."""
    def __eq__(self, other: object) -> bool:
        """Same stored bytes and padding; never equal to a str, which warns."""
    def __hash__(self) -> int: ...

class TokenEntry:
    token: Text
    pose: Text
    def __init__(self, token: _Field, pose: _Field) -> None: ...

class PoseEntry:
    pose: Text
    my_emote: Text
    other_emote: Text
    def __init__(self, pose: _Field, my_emote: _Field, other_emote: _Field) -> None: ...

class Table:
    """A chat pose table exactly as stored; encode_table() gives back the same bytes."""

    id: int
    tokens_word: int
    poses_word: int
    tokens: list[TokenEntry]
    poses: list[PoseEntry]
    tail: Optional[bytes]
    def __init__(
        self,
        *,
        id: int = 0x0E000007,
        tokens_word: int = 0,
        poses_word: int = 0,
        tokens: list[TokenEntry] = ...,
        poses: list[PoseEntry] = ...,
        tail: Optional[bytes] = None,
    ) -> None: ...

def decode_table(data: bytes) -> Table: ...
def encode_table(table: Table) -> bytes: ...
