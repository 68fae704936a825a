#!/usr/bin/env python3
# Writes ../lang/kvzip-en-us.kavlang and ../lang/kvzip-de-de.kavlang from strings.tsv, and the
# shell extension's ../lang/kvzse-en-us.kavlang and ../lang/kvzse-de-de.kavlang from
# shellext-strings.tsv (English<TAB>German), so the files of a pair always hold the same keys.
import os

here = os.path.dirname(os.path.abspath(__file__))


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def unesc(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            n = s[i + 1]
            out.append("\t" if n == "t" else "\n" if n == "n" else n)
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def read_rows(source):
    rows = []
    with open(os.path.join(here, source), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            en, de = line.split("\t")
            rows.append((unesc(en), unesc(de)))
    return rows


headers = {
    "en-us": ["LanguageID=en-us", "NativeName=English", "NativeSubName=United States", "EnglishName=English",
              "EnglishSubName=United States"],
    "de-de": ["LanguageID=de-de", "NativeName=Deutsch", "NativeSubName=Deutschland", "EnglishName=German",
              "EnglishSubName=Germany"],
}


def write(rows, prefix):
    for code, header in headers.items():
        with open(os.path.join(here, "..", "lang", "%s-%s.kavlang" % (prefix, code)), "w", encoding="utf-8") as out:
            out.write("# Kavelin ZIP language file (made by data/lang-source/make-lang.py)\n[language]\n")
            out.write("\n".join(header + ["Author=Kavelin ZIP", "Comment=", "AppID=" + prefix]) + "\n\n[strings]\n")
            for en, de in rows:
                out.write("pas.resourcestring.%s\t%s\n" % (esc(en), esc(en if code == "en-us" else de)))


write(read_rows("strings.tsv"), "kvzip")
write(read_rows("shellext-strings.tsv"), "kvzse")
