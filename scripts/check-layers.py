#!/usr/bin/env python3
"""Prints the include edges that break the layering and the include cycles among engine units.

Layers point one way: platform <- engine <- formats <- app (the shell extension sits beside
the program). A file may include files of its own layer and of the layers below it. A unit is
a header with its source file; engine units must not include each other in a cycle. The
program and the shell extension reach the formats only through the format table's headers
(the files directly in formats/), never a format unit of formats/zip or formats/other.
Edges that are still being taken apart are listed in scripts/layer-exceptions.txt: they are
printed as "known", and a listed edge that no longer occurs must leave the list. Exits 1 on any
other violation and on a stale exception.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = {"platform": 0, "engine": 1, "formats": 2, "app": 3, "shellext": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    return LAYERS.get(path.split("/", 1)[0])


def sources():
    for top in LAYERS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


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
    engine_graph = {}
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
            if path.split("/", 1)[0] in ("app", "shellext") and target.startswith("formats/") and \
                    "/" in target[len("formats/"):]:
                problems.append(f"format unit: {path} includes {target}")
            if mine == 1 and theirs == 1 and unit(path) != unit(target):
                engine_graph.setdefault(unit(path), set()).add(unit(target))
    for comp in cycles(engine_graph):
        problems.append("cycle: " + " <-> ".join(comp))
    known = set()
    listed = os.path.join(ROOT, "scripts", "layer-exceptions.txt")
    if os.path.exists(listed):
        with open(listed, encoding="utf-8") as f:
            known = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    failed = False
    for p in problems:
        if p in known:
            print("known: " + p)
        else:
            print(p)
            failed = True
    for stale in sorted(known - set(problems)):
        print("stale exception: " + stale)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
