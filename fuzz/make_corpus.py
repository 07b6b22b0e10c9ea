#!/usr/bin/env python3
"""Writes the seed corpus into fuzz/corpus/<target>/. Run again after editing.

A seed is a few bytes: long identifiers and deep trees are written as runs
(0xFF, count, flags, pattern; see fuzzinput.h), so the files stay small.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def run(pattern: bytes, count: int, times512: bool = False) -> bytes:
    assert 1 <= len(pattern) <= 8 and 0 <= count <= 255
    return bytes([0xFF, count, (0x80 if times512 else 0) | (len(pattern) - 1)]) + pattern


def write(target: str, seeds: dict) -> None:
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def level(n: int) -> bytes:
    return struct.pack("<i", n)


write("fuzz_levels", {
    "three-levels": level(2) + b"A_B_C",
    "no-separator": level(1) + b"FNEW",
    "edges": level(-1) + b"_A_",
    "int-min": level(-2**31) + b"A_B",
    "int-max": level(2**31 - 1) + b"A_B",
    "101-levels": level(99) + run(b"A_", 101) + b"A",
    "99-chars": level(1) + run(b"x", 99) + b"_B",
    "100-chars": level(1) + run(b"x", 100) + b"_B",
    "long-second-level": level(2) + b"A_" + run(b"x", 100) + b"_C",
    "1000-window": level(3) + b"A_" + run(b"x", 250) + run(b"x", 250) + run(b"x", 250) + run(b"x", 249) + b"_B",
    "10000-levels": level(50) + run(b"A_", 20, True) + b"A",
    "100000-chars": level(2) + run(b"A", 196, True) + b"_B",
    "underscores": level(99) + run(b"_", 4, True),
    "invalid-utf8-nul": level(2) + b"\xc3_\x00_\xe6\x97_\x80\x80_",
    "astral": level(2) + "𝒜_檔案_B".encode(),
})

write("fuzz_menubuild", {
    "plain": b"A\tFiles\t\nA_NEW\tNew\tFNEW\nA_VIEW\tView\tPVIEW\nB\tHelp\t\nB_ABOUT\tAbout\tABOUT\n",
    "first-need-order": b"B_X\tx\tFX\nA_Y\ty\tFY\nB\tBee\t\nA\tAy\t\nB_Z\tz\tFZ\n",
    "found-again": b"A\tDir\tFA\nA_B\tleaf\tFB\nA_B\tleaf again\tFB2\nC\tc\tFC\nC\tc\tFC\n",
    "no-directory-row": b"X_Y\torphan\tF\nA\ta\tFA\n",
    "bad-directory-ends": b"1_X\tbad\tF\n1\tone\t\nA\tlater\tFA\n",
    "bad-item-goes-on": b"A-B\tdash\tF\nC\tok\tFC\n\t\t\n",
    "captions": b"M\t&File\t\nM_SEP\t-\tSEP\nM_Q\t&&Quit\tQ\nM_E\t\t\n",
    "percent": b"A\t%2dir\t\nA_%1\t%2\tF\nA_B\t%1%2\t%3\n",
    "empty-names": b"\tnameless\t\nA\ta\t\n" + run(b"A_", 1) + b"B\tdeep\tF\n",
    "10000-levels": b"A\ta\t\nA_A\taa\t\n\tdeep\t\nA" + run(b"_A", 20, True) + b"\tdeep leaf\tF\n",
    "100000-chars": b"A\ta\t\nA_" + run(b"B", 196, True) + b"\tlong\tF\n" + run(b"C", 100, True) + b"\tlong\tF\n",
    "101-characters": b"P\tp\t\nP_" + run(b"Q", 101) + b"_R\tr\tF\n",
    "invalid-utf8-nul": b"A\x00B\t\xc3\x28\tF\x00\nA\ta\t\nA_\xe2\x82\tx\t\x80\n",
    "many-children": b"".join(b"D_N%d\tn%d\tF%d\n" % (i, i, i) for i in range(40)) + b"D\td\t\n",
})


def cbor_text(text: str) -> bytes:
    raw = text.encode()
    assert len(raw) < 256
    return (bytes([0x60 | len(raw)]) if len(raw) < 24 else bytes([0x78, len(raw)])) + raw


def plugin(iid: str, classes: list, note_type: int = 0x74510001) -> bytes:
    """A 64-bit ELF shared object holding only the Qt metadata note."""
    own = (bytes([0xA2]) + cbor_text("classes") + bytes([0x80 | len(classes)])
           + b"".join(cbor_text(c) for c in classes) + cbor_text("version") + cbor_text("1.0"))
    cbor = bytes([0xA3, 0x02]) + cbor_text(iid) + bytes([0x03]) + cbor_text("M") + bytes([0x04]) + own
    desc = bytes([1, 6, 4, 1]) + cbor
    desc += bytes(-len(desc) % 8)
    note = struct.pack("<III", 12, len(desc), note_type) + b"qt-project!\0" + desc
    phoff, noteoff = 64, 64 + 56
    ehdr = (b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
            + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, phoff, 0, 0, 64, 56, 1, 64, 0, 0))
    phdr = struct.pack("<IIQQQQQQ", 4, 4, noteoff, noteoff, noteoff, len(note), len(note), 8)
    return ehdr + phdr + note


write("fuzz_pluginmetadata", {
    "module": plugin("org.dynform.ScreenModule/2", ["TA", "TB"]),
    "other-interface": plugin("org.other/1", ["TX"]),
    "other-note": plugin("org.dynform.ScreenModule/2", ["TA"], note_type=1),
    "no-elf": b"#!/bin/sh\n",
})
