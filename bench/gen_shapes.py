#!/usr/bin/env python3
"""Corpora of one repeated shape, each beside a control of the same size that differs only in
where the varying part of its texts stands:

    gen_shapes.py --shape {templated,templated-control,tickets,tickets-control} --out DIR

templated: one document of 40,000 sections that share a long title line and a long closing line
and differ only in a number on the middle line, so every chunk has the same length and the same
first and last bytes; its control has the number on the title line.

tickets: 50 documents of 200 lines of 20 ticket ids (`ticketid000123`), and DIR/queries.txt of
4,000 tab-separated queries, each one ticket id: keywords that share their first eight bytes and
their length; its control writes the ids the other way round (`000123ticketid`).
"""

import argparse
import os
import sys

SECTIONS = 40000
TICKET_FILES = 50
TICKET_LINES = 200
TICKET_WORDS = 20
TICKET_QUERIES = 4000


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def templated(out, control):
    if control:
        section = "# Section %07d with a fixed long title here\nmiddle\nthe very same closing line for all chunks here.\n"
    else:
        section = "# Section with a fixed long title here\nmiddle %07d\nthe very same closing line for all chunks here.\n"
    write(os.path.join(out, "docs", "a.md"), "".join(section % i for i in range(SECTIONS)))


def ticket(i, control):
    return "%06dticketid" % i if control else "ticketid%06d" % i


def tickets(out, control):
    k = 0
    for f in range(TICKET_FILES):
        lines = []
        for _ in range(TICKET_LINES):
            lines.append(" ".join(ticket(k + w, control) for w in range(TICKET_WORDS)))
            k += TICKET_WORDS
        write(os.path.join(out, "docs", "t%02d.md" % f), "\n".join(lines) + "\n")
    queries = ["q%d\t%s" % (i, ticket(i, control)) for i in range(TICKET_QUERIES)]
    write(os.path.join(out, "queries.txt"), "\n".join(queries) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", required=True,
                        choices=["templated", "templated-control", "tickets", "tickets-control"])
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    control = args.shape.endswith("-control")
    if args.shape.startswith("templated"):
        templated(args.out, control)
    else:
        tickets(args.out, control)
    return 0


if __name__ == "__main__":
    sys.exit(main())
