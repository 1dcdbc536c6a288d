"""QET archives, mounted content and the soul-emote catalog, from the quillmoor libraries."""

from collections.abc import Sequence as _Sequence

from ._quillmoor import *  # noqa: F401,F403
from ._quillmoor import CatalogRow as _CatalogRow
from ._quillmoor import __version__  # noqa: F401

# A row reads as a tuple without being one: code that asks for a sequence takes it.
_Sequence.register(_CatalogRow)
