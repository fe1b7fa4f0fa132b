#!/usr/bin/python3
"""Converts a WOFF or WOFF2 font to TrueType (sfnt) with fontTools.

Usage: /usr/bin/python3 assets/tools/convert_font.py INPUT.woff OUTPUT.ttf
Needs Debian's python3-fonttools (WOFF2 input also needs python3-brotli).
"""
import sys

from fontTools.ttLib import TTFont


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: convert_font.py INPUT.woff OUTPUT.ttf")
    # The source's own timestamp is kept, so the same input gives the same bytes.
    font = TTFont(sys.argv[1], recalcTimestamp=False)
    font.flavor = None
    font.save(sys.argv[2], reorderTables=True)


if __name__ == "__main__":
    main()
