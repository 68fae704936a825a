#!/usr/bin/env bash
# Drops and the right-drag menu end to end: kvzshellhost drops files onto archives and runs
# the right-drag menu's entries, and the extension starts the real kvzip (no display) with the
# list it wrote. A private home, XDG folders, temporary folder and registry as in
# kvzip-context-menu.sh.
#
# The library is copied into a folder of its own with a small "kvzip" beside it that runs the
# real kvzip with the same arguments and folder, answers "y" to its question (adding to an
# archive that exists asks whether to update it) and records its exit code.
#
# Usage: kvzip-drag-drop.sh PATH-TO-KVZSHELLHOST PATH-TO-LIBRARY PATH-TO-KVZIP
set -u
host=$1
library=$2
kvzip=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_CACHE_HOME=$root/cache XDG_CONFIG_HOME=$root/config \
    XDG_DATA_HOME=$root/data TMPDIR=$root/tmp KVZIP_REGISTRY_DIR=$root/registry
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR" "$root/w" "$root/prog"
mkdir -m 700 "$XDG_RUNTIME_DIR"
printf 'leak:libfontconfig.so\n' > "$root/lsan.supp"
export LSAN_OPTIONS=suppressions=$root/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
w=$root/w
status=$root/status
failed=0

cp "$library" "$root/prog/"
lib=$root/prog/$(basename "$library")
cat > "$root/prog/kvzip" <<EOF
#!/bin/sh
printf 'y\n' | "$kvzip" "\$@" 2> "$root/stderr"
echo \$? > "$status.tmp"
mv "$status.tmp" "$status"
EOF
chmod 755 "$root/prog/kvzip"

# Each row starts with a registry of its own (kvzip records its own place there). wait_run
# waits (60 s at most) for kvzip's end and sets $rc (its exit code, or "none") and $err.
row=0
fresh() {
    row=$((row + 1))
    export KVZIP_REGISTRY_DIR=$root/registry-$row
    rm -f "$status"
    rc=none
    err=
}
wait_run() {
    for _ in $(seq 600); do
        [ -e "$status" ] && break
        sleep 0.1
    done
    [ -e "$status" ] && rc=$(cat "$status")
    err=$(cat "$root/stderr" 2>/dev/null)
}
# drop ARCHIVE ITEM... : drops the items (in $w/files) onto ARCHIVE and waits for kvzip.
drop() {
    fresh
    local effect
    effect=$(cd "$w/files" && "$host" --library "$lib" drop "$@")
    if [ "$effect" != copy ]; then
        err="the drop was refused ($effect)"
        return
    fi
    wait_run
}
# dragmenu OFFSET ARCHIVE : right-drags ARCHIVE onto $w/out, runs the entry at OFFSET (its
# caption read from the listing) and waits for kvzip.
dragmenu() {
    fresh
    local caption
    caption=$("$host" --library "$lib" list dragmenu --folder "$w/out" -- "$2" |
        python3 -c '
import json, sys
for line in sys.stdin:
    d = json.loads(line)
    if d["offset"] == int(sys.argv[1]):
        print(d["caption"])' "$1")
    if [ -z "$caption" ] || ! "$host" --library "$lib" invoke dragmenu --folder "$w/out" "$1" \
        --expect-caption "$caption" -- "$2" >/dev/null; then
        err="no entry at offset $1 or the host refused it"
        return
    fi
    wait_run
}
expect() {
    local name=$1
    if eval "$2"; then
        echo "ok: $name"
    else
        echo "FAILED: $name (exit $rc)"
        printf '  stderr: %s\n' "$err"
        failed=1
    fi
}

mkdir -p "$w/src" "$w/files/docs" "$w/arch" "$w/out"
printf 'old entry\n' > "$w/src/old.txt"
printf 'new file\n' > "$w/files/new.txt"
printf 'a document\n' > "$w/files/docs/doc.txt"

# A drop onto each writable type adds the items beside what the archive held.
tar -cf "$w/arch/t.tar" -C "$w/src" old.txt
drop "$w/arch/t.tar" -- new.txt docs
expect "drop onto TAR" '[ "$rc" = 0 ] && [ "$(tar -tf "$w/arch/t.tar" | sort | tr "\n" " ")" = \
    "docs/ docs/doc.txt new.txt old.txt " ]'
expect "drop onto TAR: the new file's content" '[ "$(tar -xOf "$w/arch/t.tar" new.txt)" = "new file" ]'

(cd "$w/src" && zip -q "$w/arch/z.zip" old.txt)
drop "$w/arch/z.zip" -- new.txt docs
expect "drop onto ZIP" '[ "$rc" = 0 ] && unzip -tqq "$w/arch/z.zip" >/dev/null &&
    [ "$(unzip -Z1 "$w/arch/z.zip" | sort | tr "\n" " ")" = "docs/ docs/doc.txt new.txt old.txt " ]'
expect "drop onto ZIP: the new file's content" '[ "$(unzip -p "$w/arch/z.zip" new.txt)" = "new file" ]'

(cd "$w/src" && 7z a -bd -t7z "$w/arch/s.7z" old.txt >/dev/null)
drop "$w/arch/s.7z" -- new.txt docs/doc.txt
expect "drop onto 7z" '[ "$rc" = 0 ] && 7z t "$w/arch/s.7z" >/dev/null &&
    7z l -ba -slt "$w/arch/s.7z" | grep -qx "Path = new.txt" &&
    7z l -ba -slt "$w/arch/s.7z" | grep -qx "Path = old.txt" &&
    7z l -ba -slt "$w/arch/s.7z" | grep -qx "Path = docs/doc.txt"'

# A drop of the archive onto itself is refused and starts nothing.
fresh
effect=$(cd "$w/files" && "$host" --library "$lib" drop "$w/arch/z.zip" -- "$w/arch/z.zip")
expect "drop onto itself refused" '[ "$effect" = none ] && sleep 1 && [ ! -e "$status" ]'

# The right-drag menu: "Extract To" makes out/backup/, "Extract Here" fills out itself.
mkdir -p "$w/tree/docs/deep" "$w/ref"
printf 'top file\n' > "$w/tree/top.txt"
head -c 100000 /dev/urandom > "$w/tree/docs/noise.bin"
printf 'deep\n' > "$w/tree/docs/deep/d.txt"
(cd "$w/tree" && zip -qr "$w/arch/backup.zip" .)
unzip -q "$w/arch/backup.zip" -d "$w/ref"
same() {
    local f
    for f in top.txt docs/noise.bin docs/deep/d.txt; do
        cmp -s "$w/ref/$f" "$1/$f" || return 1
    done
}
dragmenu 1 "$w/arch/backup.zip"
expect "right-drag extract to out/backup" '[ "$rc" = 0 ] && same "$w/out/backup"'
expect "right-drag extract to out/backup: nothing else in out" '[ "$(ls -A "$w/out")" = backup ]'
rm -rf "${w:?}/out" && mkdir "$w/out"
dragmenu 0 "$w/arch/backup.zip"
expect "right-drag extract here" '[ "$rc" = 0 ] && same "$w/out" && [ ! -e "$w/out/backup" ]'

exit $failed
