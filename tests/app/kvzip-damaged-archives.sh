#!/usr/bin/env bash
# Damaged archives of every format the tools here can make, extracted by the real kvzip
# without a display (kvzip -et). Each archive holds a.txt, b.bin (the large middle entry) and
# c.txt; two damaged copies are made of it: one cut at 60 % of its length, one with a byte
# in the middle flipped. Every row must end with exit 1, name on a "kvzip: error:" line each
# entry that did not come out whole (or the archive, when none did), and leave no file under
# its final name that is not whole.
#
# Usage: kvzip-damaged-archives.sh PATH-TO-KVZIP [FORMAT...] (only those rows when given)
set -u
kvzip=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/kvzip-headless-home.sh"
# ZOO, BH and ACE: no tool here makes them; a small writer follows their layouts.
old=$here/../fixtures/makers/make_old_archive.py
mkdir -m 700 "$XDG_RUNTIME_DIR/kvzip"
failed=0

src=$root/src
mkdir -p "$src"
printf 'alpha\n' > "$src/a.txt"
for i in $(seq 1 3000); do echo "line $i of the middle entry"; done > "$src/b.bin"
printf 'gamma\n' > "$src/c.txt"

# format | archive name | how it is made in $src (from a.txt b.bin c.txt) | entries it holds |
# damage done (both when empty; a TAR keeps no check of its data, so a flipped byte is not seen)
rows=(
    "zip|x.zip|zip -q x.zip a.txt b.bin c.txt|a.txt b.bin c.txt"
    "7z|x.7z|7z a -bd -ms=off x.7z a.txt b.bin c.txt >/dev/null|a.txt b.bin c.txt"
    "tar|x.tar|tar cf x.tar a.txt b.bin c.txt|a.txt b.bin c.txt|cut"
    "tar.gz|x.tar.gz|tar czf x.tar.gz a.txt b.bin c.txt|a.txt b.bin c.txt"
    "gz|b.bin.gz|gzip -kn9 b.bin|b.bin"
    "bz2|b.bin.bz2|bzip2 -k b.bin|b.bin"
    "xz|b.bin.xz|xz -k b.bin|b.bin"
    "arj|x.arj|arj a x.arj a.txt b.bin c.txt >/dev/null|a.txt b.bin c.txt"
    "arc|x.arc|arc a x.arc a.txt b.bin c.txt >/dev/null 2>&1|a.txt b.bin c.txt"
    "lzh|x.lzh|lha a x.lzh a.txt b.bin c.txt >/dev/null|a.txt b.bin c.txt"
    "cab|x.cab|gcab -cz x.cab a.txt b.bin c.txt|a.txt b.bin c.txt"
    "zoo|x.zoo|python3 \"$old\" zoo x.zoo a.txt b.bin c.txt|a.txt b.bin c.txt"
    "bh|x.bh|python3 \"$old\" bh x.bh a.txt b.bin c.txt|a.txt b.bin c.txt"
    "ace|x.ace|python3 \"$old\" ace x.ace a.txt b.bin c.txt|a.txt b.bin c.txt"
)

# damage KIND FILE: cut keeps the first 60 %; flip inverts the byte in the middle.
damage() {
    local size
    size=$(stat -c %s "$2")
    if [ "$1" = cut ]; then
        truncate -s $((size * 6 / 10)) "$2"
    else
        python3 - "$2" "$((size / 2))" <<'PY'
import sys
path, at = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, 'rb').read())
data[at] ^= 0xFF
open(path, 'wb').write(data)
PY
    fi
}

for row in "${rows[@]}"; do
    IFS='|' read -r format name make entries kinds <<<"$row"
    [ $# -gt 1 ] && [[ " ${*:2} " != *" $format "* ]] && continue
    (cd "$src" && rm -f "$name" && eval "$make") || { echo "FAILED: $format: fixture not made"; failed=1; continue; }
    for kind in ${kinds:-cut flip}; do
        w=$root/$format-$kind
        mkdir -p "$w/out"
        cp "$src/$name" "$w/$name"
        damage "$kind" "$w/$name"
        { printf '1\r\n%s\r\n' "$w/$name"; } > "$XDG_RUNTIME_DIR/kvzip/czip.dat"
        chmod 600 "$XDG_RUNTIME_DIR/kvzip/czip.dat"
        err=$(cd "$w" && "$kvzip" -et "$w/out" </dev/null 2>&1 >/dev/null)
        rc=$?
        problems=()
        [ "$rc" -eq 1 ] || problems+=("exit $rc")
        grep -q '^kvzip: error: ' <<<"$err" || problems+=("no error line")
        grep -qiE 'runtime error|AddressSanitizer' <<<"$err" && problems+=("sanitizer report")
        # Every file written is whole and is one of the entries.
        while IFS= read -r -d '' f; do
            rel=${f#"$w/out/"}
            if [[ " $entries " != *" $rel "* ]]; then
                problems+=("stray file $rel")
            elif ! cmp -s "$f" "$src/$rel"; then
                problems+=("$rel written but not whole")
            fi
        done < <(find "$w/out" -type f -print0)
        # Every entry missing whose header is still there is named (or the archive, as the user
        # gave it, when nothing came out); an entry cut off with its header cannot be known.
        written=$(find "$w/out" -type f | wc -l)
        for entry in $entries; do
            [ -f "$w/out/$entry" ] && continue
            [ "$written" -gt 0 ] && ! grep -qaF "$entry" "$w/$name" && continue
            if ! grep '^kvzip: error: ' <<<"$err" | grep -qF "$entry" &&
                ! { [ "$written" -eq 0 ] && grep '^kvzip: error: ' <<<"$err" | grep -qF "$name"; }; then
                problems+=("$entry not named")
            fi
        done
        if [ ${#problems[@]} -eq 0 ]; then
            echo "ok: $format $kind"
        else
            echo "FAILED: $format $kind: ${problems[*]}"
            printf '  stderr: %s\n' "$err"
            failed=1
        fi
    done
done

# ---- what the user gives or refuses ---------------------------------------------------------
# run INPUT ARCHIVE TARGET : kvzip -et TARGET on ARCHIVE with INPUT on standard input.
run() {
    { printf '1\r\n%s\r\n' "$2"; } > "$XDG_RUNTIME_DIR/kvzip/czip.dat"
    chmod 600 "$XDG_RUNTIME_DIR/kvzip/czip.dat"
    err=$(printf '%b' "$1" | "$kvzip" -et "$3" 2>&1 >/dev/null)
    rc=$?
}
expect() {
    if eval "$2"; then
        echo "ok: $1"
    else
        echo "FAILED: $1 (exit $rc)"
        printf '  stderr: %s\n' "$err"
        failed=1
    fi
}
errors() { grep -c '^kvzip: error: ' <<<"$err"; }

(cd "$src" && zip -qP right pw.zip a.txt c.txt)
run "wrong\nright\n" "$src/pw.zip" "$root/pw1"
expect "a wrong password, then the right one" \
    '[ $rc -eq 0 ] && cmp -s "$root/pw1/a.txt" "$src/a.txt" && grep -q "password is incorrect" <<<"$err" && [ "$(errors)" -eq 0 ]'
run "" "$src/pw.zip" "$root/pw2"
expect "the password question cancelled says cancelled, per entry" \
    '[ $rc -eq 1 ] && grep -q "^kvzip: error: a.txt: User canceled" <<<"$err" && ! grep -q "password is incorrect" <<<"$err" && [ ! -e "$root/pw2/a.txt" ]'
run "" "$src/gone.zip" "$root/gone"
expect "a list item that is not there: not found" \
    '[ $rc -eq 1 ] && grep -q "^kvzip: error: File not found: .*gone.zip" <<<"$err" && [ "$(errors)" -eq 1 ]'

exit $failed
