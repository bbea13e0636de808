#!/usr/bin/env python3
"""Writes the simple case-folding table: every code point whose case-fold orbit has a smaller
member, paired with the smallest member. Input: Unicode's CaseFolding.txt (statuses C and S)."""
import sys


def main(src, out):
    target = {}
    with open(src, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [p.strip() for p in line.split(";")[:3]]
            if status not in ("C", "S"):
                continue
            target[int(code, 16)] = int(mapping, 16)
    # An orbit is a folding target together with every code point that folds to it.
    orbits = {}
    for code, folded in target.items():
        orbits.setdefault(folded, {folded}).add(code)
    smallest = {}
    for members in orbits.values():
        low = min(members)
        for m in members:
            if m != low:
                smallest[m] = low
    if not smallest:
        sys.exit("no case-folding entries read from " + src)
    with open(out, "w", encoding="ascii") as f:
        f.write("// Generated from CaseFolding.txt by gen_casefold.py; do not edit.\n")
        for code in sorted(smallest):
            f.write("{0x%X, 0x%X},\n" % (code, smallest[code]))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
