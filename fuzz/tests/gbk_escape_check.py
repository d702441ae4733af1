#!/usr/bin/env python3
"""Checks that the fuzz build's literals hold the bytes that gcc writes.

1. Every translation unit of the build compiled with -fexec-charset=GBK (from its
   compile_commands.json) is preprocessed by gcc, and its narrow literals rewritten by
   gbk_escape.py. gcc then compiles the original with GBK literals and the rewritten text with its
   default charset: the two objects must be identical, byte for byte.
2. gbk_literals.cpp, a program of awkward literals, built by gcc with GBK literals and by clang
   through clang-gbk++, must print the same lines.

    gbk_escape_check.py BUILD-FOLDER GXX"""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.dirname(HERE)
sys.path.insert(0, FUZZ)
import gbk_escape  # noqa: E402

CHARSET = ("-fexec-charset=GBK", "-finput-charset=UTF-8")


def flags_of(args):
    """The compile's flags without its output, input and dependency options."""
    out = []
    skip = 0
    for a in args[1:]:
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-c", "-MT", "-MF", "-MQ"):
            skip = 1
            continue
        if a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return out


def check_unit(number, entry, folder):
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    source = entry["file"]
    flags = flags_of(args)
    # One name per entry: a source built into several targets has several entries.
    base = os.path.join(folder, "unit%d" % number)
    original, escaped = base + ".ii", base + ".gbk.ii"
    run = lambda cmd: subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
    r = run([args[0]] + flags + ["-E", source, "-o", original])
    if r.returncode != 0:
        return "%s: cannot preprocess: %s" % (source, r.stderr[-2000:])
    with open(original, encoding="utf-8") as f:
        text = f.read()
    rewritten = gbk_escape.rewrite(text, source)
    if rewritten == text:
        return None  # no literal outside ASCII: nothing to compare
    with open(escaped, "w", encoding="utf-8") as f:
        f.write(rewritten)
    # Without the sanitizers, whose data hold the column of each check (the escapes move columns),
    # and without debug information: what is left depends on the literals' bytes and the code.
    flags = [a for a in flags if not a.startswith("-fsanitize") and not a.startswith("-fno-sanitize")]
    plain = [a for a in flags if a not in CHARSET]
    r1 = run([args[0]] + flags + ["-g0", "-c", original, "-o", base + ".gbk.o"])
    r2 = run([args[0]] + plain + ["-g0", "-c", escaped, "-o", base + ".esc.o"])
    if r1.returncode != 0 or r2.returncode != 0:
        return "%s: cannot compile: %s%s" % (source, r1.stderr[-2000:], r2.stderr[-2000:])
    with open(base + ".gbk.o", "rb") as a, open(base + ".esc.o", "rb") as b:
        if a.read() != b.read():
            return "%s: the rewritten literals give another object than gcc's GBK literals" % source
    return source + ": same object"


def check_program(gxx, folder):
    clang = shutil.which(os.environ.get("CLANGXX", "clang++"))
    if clang is None:
        return "clang++ is missing: the fuzz build needs it (scripts/install-deps.sh installs it)"
    sample = os.path.join(HERE, "gbk_literals.cpp")
    gcc_program, clang_program = os.path.join(folder, "gcc_literals"), os.path.join(folder, "clang_literals")
    obj = os.path.join(folder, "clang_literals.o")
    steps = [
        [gxx, "-std=c++20", *CHARSET, sample, "-o", gcc_program],
        [os.path.join(FUZZ, "clang-gbk++"), "-std=c++20", *CHARSET, "-c", sample, "-o", obj],
        [clang, obj, "-o", clang_program],
    ]
    for step in steps:
        r = subprocess.run(step, capture_output=True, text=True)
        if r.returncode != 0:
            return "%s failed: %s" % (" ".join(step), r.stderr[-2000:])
    a = subprocess.run([gcc_program], capture_output=True).stdout
    b = subprocess.run([clang_program], capture_output=True).stdout
    if a != b or not a:
        return "gbk_literals.cpp prints other bytes built by clang:\n%s\n%s" % (a.decode(), b.decode())
    return None


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: gbk_escape_check.py BUILD-FOLDER GXX\n")
        return 2
    with open(os.path.join(argv[1], "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if CHARSET[0] in e.get("command", " ".join(e.get("arguments", [])))]
    if not entries:
        print("no translation unit with GBK literals in %s" % argv[1])
        return 1
    failures = []
    compared = 0
    with tempfile.TemporaryDirectory() as folder:
        problem = check_program(argv[2], folder)
        if problem:
            failures.append(problem)
        workers = int(os.environ.get("JOBS", "4"))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for result in pool.map(lambda n: check_unit(n, entries[n], folder), range(len(entries))):
                if result is None:
                    continue
                if result.endswith(": same object"):
                    compared += 1
                else:
                    failures.append(result)
    print("%d translation units with GBK literals, %d with text outside ASCII compared: %s"
          % (len(entries), compared, "the same objects" if not failures else "DIFFERENCES"))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
