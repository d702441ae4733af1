#!/usr/bin/env python3
"""Rewrites the narrow character and string literals of a C++ translation unit (UTF-8 text, as
the preprocessor gives it) so that every byte outside ASCII is an octal escape of its GBK byte.

gcc writes the system's narrow literals in GBK (-fexec-charset=GBK); clang only writes UTF-8.
Compiled by clang after this rewrite, the literals hold the same bytes that gcc writes. Literals
with an encoding prefix (u8, u, U, L) keep their text: their encoding does not follow the
execution character set. Octal escapes take at most three digits, so a digit behind one is never
read as part of it (a hexadecimal escape would swallow it).

    gbk_escape.py IN OUT        rewrites the file IN into OUT
A character that GBK cannot encode is an error (gcc refuses it as well)."""
import sys

PREFIXES = {"u8", "u", "U", "L"}


def octal(data: bytes) -> str:
    return "".join("\\%03o" % b for b in data)


def encode_run(text: str, where: str) -> str:
    """Non-ASCII text as the octal escapes of its GBK bytes."""
    try:
        return octal(text.encode("gbk"))
    except UnicodeEncodeError as e:
        raise SystemExit("gbk_escape: %s: %r cannot be written in GBK" % (where, e.object[e.start:e.end]))


def quoted_body(src: str, i: int, quote: str, narrow: bool, where: str):
    """Copies a literal's body from src[i] (just after the opening quote) up to and including the
    closing quote. Returns (text, next index)."""
    out = []
    n = len(src)
    while i < n:
        c = src[i]
        if c == "\\" and i + 1 < n:
            out.append(src[i:i + 2])
            i += 2
            continue
        if c == quote:
            out.append(c)
            return "".join(out), i + 1
        if c == "\n":
            raise SystemExit("gbk_escape: %s: a literal runs over the end of its line" % where)
        if narrow and ord(c) > 0x7F:
            j = i
            while j < n and ord(src[j]) > 0x7F:
                j += 1
            out.append(encode_run(src[i:j], where))
            i = j
            continue
        out.append(c)
        i += 1
    raise SystemExit("gbk_escape: %s: a literal is not closed" % where)


def raw_body(src: str, i: int, narrow: bool, where: str):
    """src[i] is the quote of R"delim( ... )delim". Returns (replacement, next index): a narrow raw
    literal that holds text outside ASCII becomes an ordinary literal with the same characters."""
    open_paren = src.index("(", i)
    delim = src[i + 1:open_paren]
    close = src.index(")" + delim + '"', open_paren + 1)
    body = src[open_paren + 1:close]
    end = close + len(delim) + 2
    if not narrow or all(ord(c) < 0x80 for c in body):
        return None, end
    out = ['"']
    for c in body:
        if ord(c) > 0x7F:
            out.append(encode_run(c, where))
        elif c in '"\\?':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif ord(c) < 0x20:
            out.append("\\%03o" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out), end


def rewrite(src: str, name: str = "<input>") -> str:
    out = []
    i = 0
    n = len(src)
    line = 1
    while i < n:
        c = src[i]
        where = "%s:%d" % (name, line)
        if c == "\n":
            line += 1
            out.append(c)
            i += 1
        elif src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(src[i:j])
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += src.count("\n", i, j)
            out.append(src[i:j])
            i = j
        elif c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            # A preprocessing number, with digit separators (1'000) and exponent signs.
            j = i + 1
            while j < n:
                d = src[j]
                if d.isalnum() or d in "_.":
                    j += 1
                elif d in "+-" and src[j - 1] in "eEpP":
                    j += 1
                elif d == "'" and j + 1 < n and (src[j + 1].isalnum() or src[j + 1] == "_"):
                    j += 2
                else:
                    break
            out.append(src[i:j])
            i = j
        elif c.isalpha() or c == "_" or ord(c) > 0x7F:
            j = i + 1
            while j < n and (src[j].isalnum() or src[j] == "_" or ord(src[j]) > 0x7F):
                j += 1
            word = src[i:j]
            raw = word.endswith("R") and (word[:-1] in PREFIXES or word == "R")
            prefix = word[:-1] if raw else word
            if j < n and src[j] in "\"'" and (raw and src[j] == '"' or prefix in PREFIXES):
                narrow = prefix == "R" or prefix == ""
                if raw:
                    replaced, k = raw_body(src, j, narrow, where)
                    text = src[i:k] if replaced is None else replaced
                    line += text.count("\n") if replaced is None else 0
                    if replaced is not None:
                        line += src.count("\n", j, k)
                    out.append(text)
                    i = k
                else:
                    body, k = quoted_body(src, j + 1, src[j], False, where)
                    out.append(word + src[j] + body)
                    i = k
            else:
                out.append(word)
                i = j
        elif c in "\"'":
            body, k = quoted_body(src, i + 1, c, True, where)
            out.append(c + body)
            i = k
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: gbk_escape.py IN OUT\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        src = f.read()
    text = rewrite(src, argv[1])
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
