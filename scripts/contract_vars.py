#!/usr/bin/env python3
"""Checks that the subsystems' contract headers export no mutable variable.

A contract header is <sub>/<sub>.h of every subsystem under src/upgraded/, and every leaf header
directly under src/upgraded/. An `extern` declaration there that is not read-only (a const value, a
reference to const, a const pointer) is printed, and the exit status is 1: state belongs to its
subsystem (file-scope, or its <sub>_internal.h), and others reach it through a function.

The allow file (default: scripts/contract_vars.allow) lists variables known to be on their way out,
one `header name` a line (`#` starts a comment), as scripts/include_graph.allow does for edges:
each is reported while it is still exported, and one that is gone is reported to be taken off.

  contract_vars.py [--root DIR] [--allow FILE] [--report-only]
"""
import argparse
import pathlib
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")


def contract_headers(src):
    heads = sorted(p for p in src.glob("*.h"))
    for d in sorted(p for p in src.iterdir() if p.is_dir()):
        h = d / f"{d.name}.h"
        if h.exists():
            heads.append(h)
    return heads


def declarations(text):
    """The `extern` variable declarations of a header, each as one line of text."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    for m in re.finditer(r'^\s*extern\s+(?!"C")([^;(]*);', text, flags=re.M):
        yield " ".join(m.group(1).split())


def read_only(decl):
    body = re.sub(r"\[[^\]]*\]\s*$", "", decl).strip()  # an array is as const as its elements
    if re.search(r"\bconstexpr\b", body):
        return True
    if "&" in body:
        return re.search(r"\bconst\b[^&]*&", body) is not None
    if "*" in body:
        return re.search(r"\*\s*const\s+\w+$", body) is not None
    return re.search(r"\bconst\b", body) is not None


def main():
    top = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=str(top / "src" / "upgraded"))
    ap.add_argument("--allow", default=str(top / "scripts" / "contract_vars.allow"))
    ap.add_argument("--report-only", action="store_true", help="print what is found, exit 0")
    args = ap.parse_args()
    src = pathlib.Path(args.root)

    found = {}
    heads = contract_headers(src)
    for h in heads:
        for decl in declarations(h.read_text(errors="replace")):
            if not read_only(decl):
                name = IDENT.findall(re.sub(r"\[[^\]]*\]\s*$", "", decl))[-1]
                found[(str(h.relative_to(src)), name)] = decl

    allowed = set()
    path = pathlib.Path(args.allow)
    if path.exists():
        for n, line in enumerate(path.read_text().splitlines(), 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) != 2:
                sys.exit(f"contract_vars: {path}:{n}: expected 'header name'")
            allowed.add((line[0], line[1]))
    for a in sorted(allowed):
        if a in found:
            print(f"contract_vars: allowed variable still exported: {a[0]}: {found[a]}")
        else:
            print(f"contract_vars: allowed variable {a[0]} {a[1]} is gone: take it off {args.allow}")

    bad = sorted(k for k in found if k not in allowed)
    for k in bad:
        print(f"contract_vars: {k[0]} exports a mutable variable: {found[k]}")
    if not bad:
        left = len([a for a in allowed if a in found])
        print(f"contract_vars: no mutable variable in {len(heads)} contract headers"
              + (f" beyond the {left} allowed" if left else ""))
    return 1 if bad and not args.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
