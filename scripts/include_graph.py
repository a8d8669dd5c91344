#!/usr/bin/env python3
"""Checks that the service's subsystems include one another without a circle.

Every directory under src/upgraded/ is a subsystem; a line `#include "<other>/..."` in one of its
files is an edge from it to <other>. Headers directly under src/upgraded/ belong to nobody and
make no edge. A circle is printed with the files that make each of its edges, and the exit status
is 1.

The allow file (default: scripts/include_graph.allow) lists edges known to be on their way out,
one `from -> to` a line (`#` starts a comment). They are left out of the check, and each one is
reported while it still exists, so the list can shrink to empty; an allowed edge that no longer
exists is reported too, to be taken off the list.

  include_graph.py [--root DIR] [--allow FILE] [--report-only]
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def read_edges(src):
    """{(from, to): [files]} for the subsystems under `src`."""
    subsystems = {d.name for d in src.iterdir() if d.is_dir()}
    edges = {}
    for sub in sorted(subsystems):
        for f in sorted((src / sub).iterdir()):
            if f.suffix not in (".h", ".hpp", ".cpp", ".cc"):
                continue
            for line in f.read_text(errors="replace").splitlines():
                m = INCLUDE.match(line)
                if m and m.group(1) in subsystems and m.group(1) != sub:
                    edges.setdefault((sub, m.group(1)), []).append(str(f.relative_to(src)))
    return subsystems, edges


def read_allow(path):
    allowed = set()
    if not path.exists():
        return allowed
    for n, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = [p.strip() for p in line.split("->")]
        if len(parts) != 2 or not all(parts):
            sys.exit(f"include_graph: {path}:{n}: expected 'from -> to', not '{line}'")
        allowed.add((parts[0], parts[1]))
    return allowed


def components(nodes, succ):
    """Strongly connected components (Tarjan), each a sorted list."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in succ.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def one_circle(comp, succ):
    """A shortest circle through the first node of a component, as a list of nodes."""
    start = comp[0]
    inside = set(comp)
    paths = {start: [start]}
    frontier = [start]
    while frontier:
        nxt = []
        for v in frontier:
            for w in sorted(succ.get(v, ())):
                if w not in inside:
                    continue
                if w == start:
                    return paths[v] + [start]
                if w not in paths:
                    paths[w] = paths[v] + [w]
                    nxt.append(w)
        frontier = nxt
    return [start, start]


def main():
    top = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=str(top / "src" / "upgraded"))
    ap.add_argument("--allow", default=str(top / "scripts" / "include_graph.allow"))
    ap.add_argument("--report-only", action="store_true", help="print what is found, exit 0")
    args = ap.parse_args()

    subsystems, edges = read_edges(pathlib.Path(args.root))
    allowed = read_allow(pathlib.Path(args.allow))
    for e in sorted(allowed):
        if e in edges:
            print(f"include_graph: allowed edge still present: {e[0]} -> {e[1]} ({', '.join(edges[e])})")
        else:
            print(f"include_graph: allowed edge {e[0]} -> {e[1]} is gone: take it off {args.allow}")

    succ = {}
    for (a, b) in edges:
        if (a, b) not in allowed:
            succ.setdefault(a, set()).add(b)
    circles = [c for c in components(subsystems, succ) if len(c) > 1]
    for comp in circles:
        path = one_circle(comp, succ)
        print(f"include_graph: circle among {', '.join(comp)}: {' -> '.join(path)}")
        for a, b in zip(path, path[1:]):
            print(f"  {a} -> {b}: {', '.join(edges[(a, b)])}")
    if not circles:
        print(f"include_graph: no circle among {len(subsystems)} subsystems ({len(edges)} edges)")
    return 1 if circles and not args.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
