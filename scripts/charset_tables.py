#!/usr/bin/env python3
"""Writes src/support/charset_tables.h: the conversion tables between the
local character sets and the external ones, from Python's codecs (and two
code pages written out below that Python lacks)."""
import codecs
import sys
import unicodedata

# The ASCII look-alikes of ISO 8859-1 0xA0..0xFF (also the "ascii" table).
ASCII_FROM_LATIN1 = bytes.fromhex(
    "20 21 63 23 24 59 7C 50 22 43 61 22 7E 2D 52 5F"
    "6F 3F 32 33 27 75 2D 2D 2C 31 6F 22 3F 3F 3F 3F"
    "41 41 41 41 41 41 41 43 45 45 45 45 49 49 49 49"
    "44 4E 4F 4F 4F 4F 4F 78 4F 55 55 55 55 59 54 73"
    "61 61 61 61 61 61 61 63 65 65 65 65 69 69 69 69"
    "64 6E 6F 6F 6F 6F 6F 2F 6F 75 75 75 75 79 74 79")

NEXT_UPPER = ("\u00a0ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖÙÚÛÜÝÞµ×÷"
              "©¡¢£\u2044¥ƒ§¤'“«‹›\ufb01\ufb02®–†‡·¦¶•‚„”»…‰¬¿"
              "¹`´ˆ˜¯˘˙¨²˚¸³˝˛ˇ—±¼½¾àáâãäåçèéêë"
              "ìÆíªîïðñŁØŒºòóôõöæùúûıüýłøœßþÿ\ufffe\ufffe")
KEYBCS2_UPPER = ("ČüéďäĎŤčěĚĹÍľĺÄÁÉžŽôöÓůÚýÖÜŠĽÝŘť"
                 "áíóúňŇŮÔšřŕŔ¼§«»"
                 + bytes(range(0xB0, 0x100)).decode("cp437"))
assert len(NEXT_UPPER) == 128 and len(KEYBCS2_UPPER) == 128


def upper_half(codec):
    if codec == "next":
        return NEXT_UPPER
    if codec == "keybcs2":
        return KEYBCS2_UPPER
    return bytes(range(0x80, 0x100)).decode(codec, errors="replace")


def lookalike(ch):
    code = ord(ch)
    if 0xA0 <= code <= 0xFF:
        return ASCII_FROM_LATIN1[code - 0xA0]
    if ch in "“”„«»":
        return ord('"')
    if ch in "‘’‚‹›":
        return ord("'")
    if ch in "–—―":
        return ord("-")
    if ch in "\u2044∙•":
        return ord("/") if ch == "\u2044" else ord(".")
    name = unicodedata.name(ch, "")
    if name.startswith("BOX DRAWINGS"):
        horizontal = "HORIZONTAL" in name
        vertical = "VERTICAL" in name
        if horizontal and not vertical:
            return ord("-")
        if vertical and not horizontal and "AND" not in name:
            return ord("|")
        return ord("+")
    base = unicodedata.normalize("NFKD", ch)
    if base and ord(base[0]) < 128 and base[0].isalpha():
        return ord(base[0])
    special = {"Ł": "L", "ł": "l", "Đ": "D", "đ": "d", "ı": "i", "Œ": "O", "œ": "o"}
    if ch in special:
        return ord(special[ch])
    return ord("?")


def pair(local, external):
    loc, ext = upper_half(local), upper_half(external)
    to_local, to_external = [], []
    for ch in ext:
        i = loc.find(ch) if ch not in "\ufffd\ufffe" else -1
        to_local.append(0x80 + i if i >= 0 else (lookalike(ch) if ch not in "\ufffd\ufffe" else ord("?")))
    for ch in loc:
        i = ext.find(ch) if ch not in "\ufffd\ufffe" else -1
        to_external.append(0x80 + i if i >= 0 else (lookalike(ch) if ch not in "\ufffd\ufffe" else ord("?")))
    return to_local, to_external


def cp850_pair():
    cp = upper_half("cp850")
    to_local = [0] * 128
    for e in range(0xA0, 0x100):
        to_local[e - 0x80] = 0x80 + cp.index(chr(e))
    rest = bytes.fromhex("BA CD C9 BB C8 BC CC B9 CB CA CE DF DC DB FE F2"
                         "B3 C4 DA BF C0 D9 C3 B4 C2 C1 C5 B0 B1 B2 D5 9F")
    to_local[:32] = rest
    return to_local, inverse(to_local)


def cp866_pair():
    koi, cp = upper_half("koi8_r"), upper_half("cp866")
    extra = {0x93: 0xF4, 0x97: 0xF7, 0x98: 0xF3, 0x99: 0xF2, 0x9B: 0xF5, 0x9D: 0xFD, 0x9F: 0xF6, 0xBF: 0xFC}
    to_local = []
    for e in range(0x80, 0x100):
        to_local.append(extra[e] if e in extra else 0x80 + cp.index(koi[e - 0x80]))
    return to_local, inverse(to_local)


def inverse(table):
    assert sorted(table) == list(range(0x80, 0x100)), "not a permutation"
    inv = [0] * 128
    for i, v in enumerate(table):
        inv[v - 0x80] = 0x80 + i
    return inv


def emit(out, name, table):
    out.write(f"inline constexpr unsigned char {name}[128] = {{\n")
    for row in range(0, 128, 16):
        out.write("    " + ", ".join(f"0x{b:02X}" for b in table[row:row + 16]) + ",\n")
    out.write("};\n\n")


def main():
    tables = [("cp850", *cp850_pair()), ("cp852", *pair("cp852", "iso8859_2")),
              ("cp860", *pair("cp860", "latin1")), ("cp866", *cp866_pair()),
              ("keybcs2", *pair("keybcs2", "iso8859_2")), ("next", *pair("next", "latin1")),
              ("mac", *pair("mac_roman", "latin1"))]
    out = open(sys.argv[1] if len(sys.argv) > 1 else "src/support/charset_tables.h", "w")
    out.write("// The conversion tables of the local character sets, indexed by (byte - 128).\n"
              "// Made by scripts/charset_tables.py; do not edit by hand.\n"
              "#pragma once\n\nnamespace vek::charset_tables {\n\n")
    for name, to_local, to_external in tables:
        emit(out, f"{name}_to_local", to_local)
        emit(out, f"{name}_to_external", to_external)
    emit(out, "ascii_to_local", [ord("?")] * 32 + list(ASCII_FROM_LATIN1))
    out.write("}  // namespace vek::charset_tables\n")


main()
