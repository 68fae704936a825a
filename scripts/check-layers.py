#!/usr/bin/env python3
"""Prints the include edges that break the layering and the include cycles within a layer.

Layers point one way: platform <- engine <- formats <- app (the shell extension sits beside
the program). A file may include files of its own layer and of the layers below it. A unit is
a header with its source file; the units of one layer must not include each other in a cycle.
Inside formats/, the ZIP family (formats/zip/) and the other formats (formats/other/) include
nothing of each other: what both need lives in formats/ itself or in engine/. The program and
the shell extension reach the formats only through the format table's headers (TABLE_HEADERS),
never a format unit. Nor do they compare a name with an extension literal (".zip", ".rar"):
what a name's extension says is the format rows' to answer, or a named table's (a list of
extensions the program's own data gives, compared through a variable). The program's core
(the units app/CMakeLists.txt lists in KV_CORE_UNITS, which a run without a display is made
of) reaches no QtGui or QtWidgets header, directly or through the project's headers it
includes. Exits 1 on any violation; --self-test checks the extension-literal rule and the
window-header rule on sample lines.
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
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)
QT_DIR = "/usr/include/x86_64-linux-gnu/qt6"
WINDOW_MODULES = ("QtGui", "QtWidgets")


def window_header(name, qt_dir=QT_DIR):
    """Whether the system header Name belongs to QtGui or QtWidgets."""
    first = name.split("/", 1)[0]
    if first in WINDOW_MODULES:
        return True
    if "/" in name or not name.startswith("Q"):
        return False
    return any(os.path.exists(os.path.join(qt_dir, module, name)) for module in WINDOW_MODULES)


def core_units():
    """The program core's units (paths without extension), as app/CMakeLists.txt lists them."""
    with open(os.path.join(ROOT, "app", "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"set\(KV_CORE_UNITS([^)]*)\)", text)
    return ["app/" + u for u in m.group(1).split()] if m else []


def window_includes(path, seen=None):
    """(file, header) for each QtGui or QtWidgets header Path reaches through project headers."""
    seen = set() if seen is None else seen
    if path in seen or not os.path.exists(os.path.join(ROOT, path)):
        return []
    seen.add(path)
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        text = strip_comments(f.read())
    found = [(path, h) for h in SYSTEM_INCLUDE.findall(text) if window_header(h)]
    for target in INCLUDE.findall(text):
        found += window_includes(target, seen)
    return found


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


# An extension literal: a dot and one to five letters or digits (".zip", ".7z", ".psf2"),
# optionally the start of a download's counter (".tar[").
EXT = r'"\.[A-Za-z0-9]{1,5}[\[(]?"'
# A name's suffix as Qt gives it, without the dot, compared with a literal ("zip").
SUFFIX = re.compile(r'\b(?:suffix|completeSuffix)\(\)[^;]*?(?:==|!=)\s*"[A-Za-z0-9]{1,5}"')
COMPARED = re.compile(r"(?:==|!=)\s*" + EXT + r"|" + EXT + r"\s*(?:==|!=)")
# Calls that compare or search their text argument.
CALLS = re.compile(
    r"(?:\b|(?<=[.>]))(?:ends_with|endsWith|EndsWith|LowerEndsWith|starts_with|startsWith|find|rfind|"
    r"contains|compare|tail|strcmp|strcasecmp|strncasecmp|strncmp)\s*\("
)


def strip_comments(text):
    """The text with its comments blanked out (string and character literals kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_argument(text, start):
    """The text between the parenthesis before Start and its match."""
    depth, i = 1, start
    while i < len(text) and depth:
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        i += 1
    return text[start : i - 1]


def extension_comparisons(text):
    """The lines (1-based) of Text that compare a name with an extension literal."""
    text = strip_comments(text)
    found = set()
    for m in COMPARED.finditer(text):
        found.add(text.count("\n", 0, m.start()) + 1)
    for m in SUFFIX.finditer(text):
        found.add(text.count("\n", 0, m.start()) + 1)
    for m in CALLS.finditer(text):
        if re.search(EXT, call_argument(text, m.end())):
            found.add(text.count("\n", 0, m.start()) + 1)
    return sorted(found)


# Sample lines: whether the rule must find a comparison in each.
SAMPLES = [
    ('if (ext == ".zip") {}', True),
    ('if (".rar" != ext) {}', True),
    ('bool b = LowerEndsWith(shorter, ".zipx");', True),
    ('bool b = p.endsWith(".ico") || p.endsWith(QLatin1String(".png"));', True),
    ('auto at = lower.rfind(".part", lower.size() - 5);', True),
    ('bool b = lower.find(".tar[") != std::string::npos;', True),
    ('bool b = name.compare(name.size() - 4, 4, ".exe") == 0;', True),
    ('bool b = info.suffix().toLower() == "psf2";', True),
    ('bool b = strcasecmp(ext, ".gz") == 0;', True),
    ('static const char* const kNames[] = {".war", ".ear"};', False),
    ('std::string n = ChangeExt(name, ext, ".zip");', False),
    ('if (ext == kSkinPackageExtension) {}', False),
    ('// if (ext == ".zip") in a comment', False),
    ('/* ext == ".zip" */ int x = 0;', False),
    ('Say("a == \\".zip\\" in a text");', False),
    ('if (w == "bin") {}', False),
]


# Sample system headers: whether each is a window header (QtGui or QtWidgets).
HEADER_SAMPLES = [
    ("QtWidgets/QLabel", True),
    ("QtGui/QImage", True),
    ("QString", False),
    ("QCoreApplication", False),
    ("vector", False),
]
# Only where Qt's headers are installed: the class-named headers are found in their module.
QT_HEADER_SAMPLES = [("QLabel", True), ("QGuiApplication", True), ("QFileInfo", False)]


def self_test():
    wrong = [line for line, expected in SAMPLES if bool(extension_comparisons(line)) != expected]
    samples = HEADER_SAMPLES + (QT_HEADER_SAMPLES if os.path.isdir(QT_DIR) else [])
    wrong += [name for name, expected in samples if window_header(name) != expected]
    for line in wrong:
        print(f"self-test: wrong answer for {line}")
    return 1 if wrong else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    problems = []
    graphs = {}
    for path in sorted(sources()):
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        mine = layer_of(path)
        if path.split("/", 1)[0] in ("app", "shellext"):
            for line in extension_comparisons(text):
                problems.append(f"extension literal: {path}:{line} compares a name with an extension literal")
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
    seen = set()
    for unit_path in core_units():
        for where, header in window_includes(unit_path + ".cpp", seen):
            problems.append(f"core: {where} includes <{header}>, a window header ({unit_path} is in the core)")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
