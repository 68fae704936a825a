#!/usr/bin/env python3
"""Prints the include edges that break the layering and the include cycles within a layer.

Layers point one way: platform <- engine <- formats <- app (the shell extension sits beside
the program). A file may include files of its own layer and of the layers below it. A unit is
a header with its source file; the units of one layer must not include each other in a cycle.
Inside formats/, the ZIP family (formats/zip/) and the other formats (formats/other/) include
nothing of each other: what both need lives in formats/ itself or in engine/. The program and
the shell extension reach the formats only through the format table's headers (TABLE_HEADERS),
never a format unit. Exits 1 on any violation.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = {"platform": 0, "engine": 1, "formats": 2, "app": 3, "shellext": 3}
# The format table's headers: the table, its engine-free view, and the program's door to the
# format units it drives.
TABLE_HEADERS = {"formats/nbkFormatTable.h", "formats/nbkFormatView.h", "formats/nbkFormatUnits.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    return LAYERS.get(path.split("/", 1)[0])


def sources():
    for top in LAYERS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


# Folders of one layer that must not include each other (either way).
APART = [("formats/zip/", "formats/other/")]


def apart(path, target):
    for a, b in APART:
        if (path.startswith(a) and target.startswith(b)) or (path.startswith(b) and target.startswith(a)):
            return True
    return False


def unit(path):
    return os.path.splitext(path)[0]


def cycles(graph):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    problems = []
    graphs = {}
    for path in sorted(sources()):
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        mine = layer_of(path)
        for target in INCLUDE.findall(text):
            theirs = layer_of(target)
            if theirs is None:
                continue
            if theirs > mine:
                problems.append(f"layer: {path} includes {target}")
            if apart(path, target):
                problems.append(f"apart: {path} includes {target}")
            if path.split("/", 1)[0] in ("app", "shellext") and theirs == 2 and target not in TABLE_HEADERS:
                problems.append(f"format unit: {path} includes {target}")
            top = path.split("/", 1)[0]
            if top == target.split("/", 1)[0] and unit(path) != unit(target):
                graphs.setdefault(top, {}).setdefault(unit(path), set()).add(unit(target))
    for top in sorted(graphs):
        for comp in cycles(graphs[top]):
            problems.append("cycle: " + " <-> ".join(comp))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
