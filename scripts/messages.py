#!/usr/bin/env python3
"""Lists every English text that the sources pass to translate().

    messages.py [--hex | --catalogue] [SRC_DIR]

Texts are found in translate("...") itself, in named string constants passed
to it, in the string results of a function whose call is passed to it, and,
when translate() is given a parameter of the enclosing function, in what the
callers of that function pass there. Default output: one text per line in the
quoted form of language.txt; --hex: one text per line, hexadecimal bytes;
--catalogue: blocks ready for language.txt, with an empty translation line.
"""
import os
import re
import sys

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<number>\d[\w.']*)
  | (?P<punct>::|->|&&|\|\||[^\s\w])
  | (?P<space>\s+)
''', re.S | re.X)

ESCAPES = {"n": 10, "t": 9, "r": 13, "a": 7, "e": 27, "b": 8, "f": 12, "v": 11,
           "\\": 92, '"': 34, "'": 39, "?": 63}


def unescape(literal):
    body = literal[literal.index('"') + 1:-1]
    out = bytearray()
    i = 0
    raw = body.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c != 92:
            out.append(c)
            i += 1
            continue
        n = chr(raw[i + 1])
        if n in ESCAPES:
            out.append(ESCAPES[n])
            i += 2
        elif n == "x":
            j = i + 2
            while j < len(raw) and chr(raw[j]) in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(raw[i + 2:j], 16) & 0xFF)
            i = j
        elif n in "01234567":
            j = i + 1
            while j < len(raw) and j < i + 4 and chr(raw[j]) in "01234567":
                j += 1
            out.append(int(raw[i + 1:j], 8) & 0xFF)
            i = j
        else:
            raise ValueError("unknown escape in " + literal)
    return bytes(out)


def tokens(text):
    result = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("comment", "space"):
            continue
        result.append((kind, m.group()))
    return result


def matching(toks, i, open_, close):
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][1] == open_:
            depth += 1
        elif toks[j][1] == close:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def split_args(toks, start, end):
    """Top-level comma-separated arguments of toks[start:end]."""
    args, depth, cur = [], 0, []
    for t in toks[start:end]:
        if t[1] in "([{":
            depth += 1
        elif t[1] in ")]}":
            depth -= 1
        if t[1] == "," and depth == 0:
            args.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        args.append(cur)
    return args


class Sources:
    def __init__(self, root):
        self.files = {}
        for d, _, names in os.walk(root):
            for n in sorted(names):
                if n.endswith((".cpp", ".h")):
                    p = os.path.join(d, n)
                    self.files[p] = tokens(open(p, encoding="utf-8").read())
        self.functions = {}  # name -> list of (file, params, body_start, body_end)
        for p, toks in self.files.items():
            i = 0
            while i < len(toks):
                if toks[i][0] == "ident" and i + 1 < len(toks) and toks[i + 1][1] == "(":
                    close = matching(toks, i + 1, "(", ")")
                    j = close + 1
                    while j < len(toks) and toks[j][0] == "ident" and toks[j][1] in ("const", "noexcept", "override"):
                        j += 1
                    if j < len(toks) and toks[j][1] == "{" and i > 0 and toks[i - 1][0] in ("ident", "punct") \
                            and toks[i - 1][1] not in ("(", ",", "=", "return", "?", ":", "!", "&&", "||"):
                        params = [a[-1][1] if a else "" for a in split_args(toks, i + 2, close)]
                        end = matching(toks, j, "{", "}")
                        self.functions.setdefault(toks[i][1], []).append((p, params, j, end))
                i += 1

    def enclosing(self, path, index):
        for name, defs in self.functions.items():
            for (p, params, start, end) in defs:
                if p == path and start < index < end:
                    return name, params
        return None, []

    def constant(self, name):
        texts = []
        for toks in self.files.values():
            for i in range(len(toks) - 2):
                if toks[i] == ("ident", name):
                    j = i + 1
                    if toks[j][1] == "[" and toks[j + 1][1] == "]":
                        j += 2
                    if toks[j][1] == "=" and toks[j + 1][0] == "string":
                        k, text = j + 1, b""
                        while toks[k][0] == "string":
                            text += unescape(toks[k][1])
                            k += 1
                        texts.append(text)
        return texts

    def returns(self, name):
        texts = []
        for (p, _, start, end) in self.functions.get(name, []):
            toks = self.files[p]
            for i in range(start, end):
                if toks[i] == ("ident", "return") and toks[i + 1][0] == "string":
                    texts.append(unescape(toks[i + 1][1]))
        return texts

    def evaluate(self, path, index, arg, seen):
        """The texts an argument expression (tokens `arg` at toks[index]) can be."""
        texts, group = [], None
        for t in arg:
            if t[0] == "string":
                group = (group or b"") + unescape(t[1])
            else:
                if group is not None:
                    texts.append(group)
                group = None
        if group is not None:
            texts.append(group)
        if texts:
            return texts
        if len(arg) == 1 and arg[0][0] == "ident":
            name = arg[0][1]
            func, params = self.enclosing(path, index)
            if func is not None and name in params:
                return self.callers(func, params.index(name), seen)
            return self.constant(name)
        if len(arg) >= 3 and arg[0][0] == "ident" and arg[1][1] == "(":
            return self.returns(arg[0][1])
        return []

    def callers(self, func, position, seen):
        if (func, position) in seen:
            return []
        seen = seen | {(func, position)}
        texts = []
        for p, toks in self.files.items():
            for i in range(len(toks) - 1):
                if toks[i] == ("ident", func) and toks[i + 1][1] == "(":
                    defs = [d for d in self.functions.get(func, []) if d[0] == p]
                    close = matching(toks, i + 1, "(", ")")
                    if any(close + 1 == d[2] or (close + 1 < len(toks) and toks[close + 1][0] == "ident"
                                                 and toks[close + 2][1] == "{") for d in defs):
                        continue  # the definition itself
                    if toks[close + 1][1] == ";" and i > 0 and toks[i - 1][0] == "ident" \
                            and toks[i - 1][1] not in ("return",):
                        continue  # a declaration
                    args = split_args(toks, i + 2, close)
                    if position < len(args):
                        texts += self.evaluate(p, i, args[position], seen)
        return texts

    def messages(self):
        found = []
        for p, toks in self.files.items():
            for i in range(len(toks) - 1):
                if toks[i] == ("ident", "translate") and toks[i + 1][1] == "(":
                    close = matching(toks, i + 1, "(", ")")
                    arg = toks[i + 2:close]
                    if any(t[1] in ("const", "char") for t in arg):
                        continue  # its declaration or definition
                    texts = self.evaluate(p, i, arg, frozenset())
                    if not texts:
                        sys.exit(f"{p}: cannot tell what translate({' '.join(t[1] for t in arg)}) shows")
                    found += texts
        unique = []
        for t in found:
            if t not in unique:
                unique.append(t)
        return unique


def quoted(text):
    out = ['"']
    for b in text:
        c = chr(b)
        if c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif b == 7:
            out.append("\\a")
        elif b == 27:
            out.append("\\e")
        elif c in '"\\':
            out.append("\\" + c)
        elif b < 32 or b >= 127:
            out.append("\\%03o" % b)
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def main():
    args = sys.argv[1:]
    mode = "quoted"
    if args and args[0] in ("--hex", "--catalogue"):
        mode = args.pop(0)
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "src")
    for text in Sources(root).messages():
        if mode == "--hex":
            print(text.hex())
        elif mode == "--catalogue":
            print(quoted(text) + "\nde: \"\"\n")
        else:
            print(quoted(text))


main()
