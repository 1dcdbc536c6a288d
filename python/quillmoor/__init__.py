"""QET archives, mounted content and the soul-emote catalog, from the quillmoor libraries."""

from ._quillmoor import *  # noqa: F401,F403
from ._quillmoor import __version__  # noqa: F401
