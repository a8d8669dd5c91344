#!/usr/bin/env python3
"""Checks that the service's contract headers export functions and types, not mutable variables.

A contract header is `src/upgraded/<subsystem>/<subsystem>.h` or a leaf header directly under
src/upgraded/ (internal headers, `*_internal.h`, are a subsystem's own and are not looked at). A
mutable variable is a namespace-scope `extern` declaration, or an `inline` or `static` variable,
that is neither `const` nor `constexpr`. Each one found is printed with its file and line, and the
exit status is 1.

The allow file (default: scripts/contract_vars.allow) lists variables known to be on their way
out, one `header: name` a line (`#` starts a comment, the header relative to src/upgraded/). They
are left out of the check and reported while they still exist, so the list can shrink to empty;
an allowed variable that no longer exists is reported too, to be taken off the list.

  contract_vars.py [--root DIR] [--allow FILE] [--report-only]
"""
import argparse
import pathlib
import re
import sys

# The name declared by a variable declaration: the last identifier before an optional array
# bound, initialiser or trailing comment.
NAME = re.compile(r"([A-Za-z_]\w*)\s*(\[[^\]]*\])*\s*(=[^;]*|\{[^;]*\})?;\s*(//.*)?$")
VARIABLE = re.compile(r"^\s*(extern|inline|static)\s+(?!\"C\")(.*;)\s*(//.*)?$")


def contract_headers(src):
    heads = sorted(p for p in src.glob("*.h"))
    for d in sorted(p for p in src.iterdir() if p.is_dir()):
        h = d / f"{d.name}.h"
        if h.exists():
            heads.append(h)
    return heads


def mutable_variables(path):
    """[(line number, name)] of the mutable variables `path` exports at namespace scope."""
    out = []
    depth = 0
    for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        code = line.split("//", 1)[0]
        if depth == 0:
            m = VARIABLE.match(line)
            if m and "(" not in m.group(2):
                words = re.findall(r"[A-Za-z_]\w*", m.group(2).split("=", 1)[0])
                if "const" not in words and "constexpr" not in words:
                    name = NAME.search(m.group(2) + (m.group(3) or ""))
                    if name:
                        out.append((n, name.group(1)))
        # Braces of types, inline functions and initialisers: only namespace scope counts.
        depth += code.count("{") - code.count("}")
        if re.match(r"^\s*namespace\b.*\{", code):
            depth -= 1
    return out


def read_allow(path):
    allowed = set()
    if not path.exists():
        return allowed
    for n, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = [p.strip() for p in line.split(":")]
        if len(parts) != 2 or not all(parts):
            sys.exit(f"contract_vars: {path}:{n}: expected 'header: name', not '{line}'")
        allowed.add((parts[0], parts[1]))
    return allowed


def main():
    top = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=str(top / "src" / "upgraded"))
    ap.add_argument("--allow", default=str(top / "scripts" / "contract_vars.allow"))
    ap.add_argument("--report-only", action="store_true", help="print what is found, exit 0")
    args = ap.parse_args()

    src = pathlib.Path(args.root)
    allowed = read_allow(pathlib.Path(args.allow))
    found, heads = {}, contract_headers(src)
    for h in heads:
        for n, name in mutable_variables(h):
            found[(str(h.relative_to(src)), name)] = n
    for h, name in sorted(e for e in found if e in allowed):
        print(f"contract_vars: allowed variable still exported: {h}: {name}")
    for e in sorted(allowed - set(found)):
        print(f"contract_vars: allowed variable {e[0]}: {e[1]} is gone: take it off {args.allow}")
    bad = sorted((e for e in found if e not in allowed), key=lambda e: (e[0], found[e]))
    for h, name in bad:
        print(f"contract_vars: {h}:{found[(h, name)]}: mutable variable {name} in a contract header")
    if not bad:
        print(f"contract_vars: no mutable variable in {len(heads)} contract headers beyond the allowed")
    return 1 if bad and not args.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
