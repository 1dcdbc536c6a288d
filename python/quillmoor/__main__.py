"""python3 -m quillmoor: the catalog as mimecat lists it, and how two catalogs differ.

    python3 -m quillmoor catalog PATH [--token TOKEN] [--limit N]
    python3 -m quillmoor diff A B
"""
import argparse
import os
import sys

import quillmoor

MISSING = "<missing>"


def shown(text):
    return MISSING if text is None else text


class OutputFailed(Exception):
    pass


def write(lines):
    # Stray bytes in a text came in as surrogate escapes; they go out as the same bytes. Straight to
    # the descriptor: a failed write is reported once, as mimecat reports it, and nothing is left in
    # a buffer for the exit to fail on again.
    data = "".join(lines).encode("utf-8", "surrogateescape")
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(1, view):]
    except OSError as e:
        raise OutputFailed(f"failed printing to stdout: {os.strerror(e.errno)} (os error {e.errno})")


def catalog(args):
    """mimecat's report, byte for byte: its rows, or one token's resolution; its errors."""
    try:
        catalog = quillmoor.Content(args.path).catalog()
        if args.token is not None:
            r = catalog.resolve(args.token)
            if r is None:
                raise LookupError(f"unknown soul emote token: {args.token}")
            write([f"token: {r.token}\npose: {r.pose}\nmy_emote: {shown(r.my_emote)}\n"
                   f"other_emote: {shown(r.other_emote)}\n"])
            return 0
    except (quillmoor.Error, LookupError) as e:
        print(f"Error: {e}", file=sys.stderr)
        return 1
    total = len(catalog)
    rows = min(args.limit, total)
    write([f"loaded {total} soul emote tokens and {len(catalog.poses)} poses\n"])
    # A batch at a time: the whole listing is never held as text.
    batch = 4096
    for first in range(0, rows, batch):
        write(f"{r.token} => {r.pose} => {shown(r.text)}\n"
              for r in catalog[first:min(first + batch, rows)])
    if total > rows:
        write([f"... truncated {total - rows} additional tokens; rerun with --limit to see more\n"])
    return 0


def diff(args):
    """Token by token, as diff reads: `+` only in B, `-` only in A, `~` changed; status 0 when the
    catalogs are equal, 1 when they differ, 2 when they cannot be compared."""
    try:
        a = {row.token: row for row in quillmoor.Content(args.a).catalog()}
        b = {row.token: row for row in quillmoor.Content(args.b).catalog()}
    except quillmoor.Error as e:
        print(f"quillmoor diff: {e}", file=sys.stderr)
        return 2
    lines = []
    for token in sorted(a.keys() | b.keys(), key=lambda t: t.encode("utf-8", "surrogateescape")):
        old, new = a.get(token), b.get(token)
        if old is None:
            lines.append(f"+ {token} => {new.pose} => {shown(new.text)}\n")
        elif new is None:
            lines.append(f"- {token} => {old.pose} => {shown(old.text)}\n")
        elif old != new:
            lines.append(f"~ {token} => {old.pose} => {shown(old.text)} -> "
                         f"{new.pose} => {shown(new.text)}\n")
    write(lines)
    return 1 if lines else 0


def limit(text):
    # mimecat's forms only: ASCII digits after an optional +, up to 2**64 - 1 (int() also takes
    # "1_000", " 3" and other scripts' digits).
    digits = text[1:] if text.startswith("+") else text
    if not (digits.isascii() and digits.isdigit()) or int(digits) >= 2**64:
        raise argparse.ArgumentTypeError(f"invalid value '{text}': expected a number of rows")
    return int(digits)


class Once(argparse.Action):
    """An option given twice is refused, as mimecat refuses it, rather than the last one kept."""

    def __call__(self, parser, namespace, values, option_string=None):
        if option_string in getattr(namespace, "_given", set()):
            parser.error(f"the argument '{option_string}' cannot be used multiple times")
        namespace._given = getattr(namespace, "_given", set()) | {option_string}
        setattr(namespace, self.dest, values)


def utf8(text):
    # argv came in with surrogate escapes for bytes that are not UTF-8; mimecat refuses those.
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise argparse.ArgumentTypeError("invalid UTF-8 was detected in one or more arguments")
    return text


def path(text):
    if not text:
        raise argparse.ArgumentTypeError("a value is required for 'PATH' but none was supplied")
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m quillmoor", description=__doc__.splitlines()[0],
                                     allow_abbrev=False)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    # As mimecat's options: no abbreviations, each given once.
    listing = commands.add_parser("catalog", help="list the soul-emote catalog as mimecat does",
                                  allow_abbrev=False)
    listing.add_argument("path", metavar="PATH", type=path, help="a content folder, or one archive")
    listing.add_argument("--token", type=utf8, action=Once, help="resolve one token instead of listing")
    listing.add_argument("--limit", type=limit, action=Once, default=50, help="rows listed (default: 50)")
    listing.set_defaults(run=catalog)
    differ = commands.add_parser("diff", help="how the catalog of B differs from that of A")
    differ.add_argument("a", metavar="A")
    differ.add_argument("b", metavar="B")
    differ.set_defaults(run=diff)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except OutputFailed as e:
        # A reader that stopped early (head) or a full disk: mimecat's status, or diff's trouble.
        print(e, file=sys.stderr)
        return 2 if args.command == "diff" else 101


if __name__ == "__main__":
    sys.exit(main())
