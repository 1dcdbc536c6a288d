#!/usr/bin/env python3
"""How the soul-emote catalog of content B differs from that of content A, token by token.

    diff_catalogs.py A B    (content folders, or single archives)

Exit status as diff's: 0 equal, 1 different, 2 when they cannot be compared.
"""
import sys

import quillmoor


def catalog(path):
    return {row.token: row for row in quillmoor.Content(path).catalog()}


try:
    a, b = catalog(sys.argv[1]), catalog(sys.argv[2])
except quillmoor.Error as e:
    print(f"diff_catalogs: {e}", file=sys.stderr)
    sys.exit(2)
for token in sorted(a.keys() | b.keys()):
    old, new = a.get(token), b.get(token)
    if old is None:
        print(f"+ {token} => {new.pose} => {new.text}")
    elif new is None:
        print(f"- {token} => {old.pose} => {old.text}")
    elif old != new:
        print(f"~ {token} => {old.pose} => {old.text} -> {new.pose} => {new.text}")
sys.exit(1 if a != b else 0)
