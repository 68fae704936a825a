#!/usr/bin/env bash
# The context menu end to end: kvzshellhost lists the menu of a selection, then runs one of its
# entries, and the extension starts the real kvzip (no display) with the selection list it
# wrote. A private home, XDG folders, temporary folder and registry as in kvzip-command-line.sh.
#
# The library is copied into a folder of its own with a small "kvzip" beside it (the program
# the extension starts there) that runs the real kvzip with the same arguments and folder and
# records its exit code, so each row knows when the run has ended and how.
#
# Usage: kvzip-context-menu.sh PATH-TO-KVZSHELLHOST PATH-TO-LIBRARY PATH-TO-KVZIP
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
listfile=$XDG_RUNTIME_DIR/kvzip/czip.dat
status=$root/status
failed=0

cp "$library" "$root/prog/"
lib=$root/prog/$(basename "$library")
cat > "$root/prog/kvzip" <<EOF
#!/bin/sh
"$kvzip" "\$@" < /dev/null 2> "$root/stderr"
echo \$? > "$status.tmp"
mv "$status.tmp" "$status"
EOF
chmod 755 "$root/prog/kvzip"

# offset CAPTION ITEM... : the offset of the menu entry CAPTION for the items (in $w).
offset() {
    local caption=$1
    shift
    (cd "$w" && "$host" --library "$lib" list context -- "$@") |
        python3 -c '
import json, sys
for line in sys.stdin:
    d = json.loads(line)
    if d["kind"] == "item" and d["caption"] == sys.argv[1]:
        print(d["offset"])
        break' "$caption"
}
# invoke CAPTION ITEM... : runs the entry CAPTION and waits (60 s at most) for kvzip's end;
# sets $rc (kvzip's exit code, or "none") and $err (its standard error). Each row starts with a
# registry of its own: kvzip records its own place there, which the extension would use next.
row=0
invoke() {
    local caption=$1
    shift
    row=$((row + 1))
    export KVZIP_REGISTRY_DIR=$root/registry-$row
    rm -f "$status"
    rc=none
    local at
    at=$(offset "$caption" "$@")
    if [ -z "$at" ] || ! (cd "$w" && "$host" --library "$lib" invoke context "$at" --expect-caption "$caption" \
        -- "$@" >/dev/null); then
        err="no entry \"$caption\" or the host refused it"
        return
    fi
    for _ in $(seq 600); do
        [ -e "$status" ] && break
        sleep 0.1
    done
    [ -e "$status" ] && rc=$(cat "$status")
    err=$(cat "$root/stderr" 2>/dev/null)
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

# Compress To "report.zip": the archive beside the file, the list taken.
printf 'a report, a report, a report\n' > "$w/report.txt"
invoke 'Compress To "report.&zip"' report.txt
expect "compress to report.zip" '[ "$rc" = 0 ] && unzip -tqq "$w/report.zip" >/dev/null'
expect "compress to report.zip: the entry" '[ "$(unzip -Z1 "$w/report.zip")" = report.txt ] &&
    unzip -p "$w/report.zip" report.txt | cmp -s - "$w/report.txt"'
expect "compress to report.zip: no list file remains" '[ ! -e "$listfile" ]'

# Extract Here of an archive zip made: the same files as unzip gives.
mkdir -p "$root/src/docs/deep" "$root/x" "$root/ref"
printf 'top file\n' > "$root/src/top.txt"
head -c 100000 /dev/urandom > "$root/src/docs/noise.bin"
printf 'deep\n' > "$root/src/docs/deep/d.txt"
(cd "$root/src" && zip -qr "$root/x/data.zip" .)
unzip -q "$root/x/data.zip" -d "$root/ref"
invoke 'Extract H&ere' "$root/x/data.zip"
same() {
    local f
    for f in top.txt docs/noise.bin docs/deep/d.txt; do
        cmp -s "$root/ref/$f" "$root/x/$f" || return 1
    done
}
expect "extract here" '[ "$rc" = 0 ]'
expect "extract here: files equal to unzip's" 'same'
expect "extract here: nothing else" '[ "$(cd "$root/x" && find . | sort | tr "\n" " ")" = \
    ". ./data.zip ./docs ./docs/deep ./docs/deep/d.txt ./docs/noise.bin ./top.txt " ]'
expect "extract here: no list file remains" '[ ! -e "$listfile" ]'

exit $failed
