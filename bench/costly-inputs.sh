#!/usr/bin/env bash
# Peak memory and time of `kvzip -et` (the whole program, headless) on inputs whose headers ask
# for much more than their size suggests, each beside an ordinary input of the same kind, in
# one run: an LZMA entry asking for a 306 MB dictionary beside the same entry as its encoder
# wrote it, 4,000 nested ARC folder records and 4,000 side by side beside an ARC of one small
# file (the program's own start), a BH deflate entry of 48 MB beside the same file stored.
# Columns: peak resident size, wall time and CPU time (user + system) of the whole process.
#
# Usage: costly-inputs.sh PATH-TO-KVZIP [ROUNDS]   (inputs made by make-costly-inputs.py)
set -u
kvzip=$1
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_CACHE_HOME=$root/cache XDG_CONFIG_HOME=$root/config \
    XDG_DATA_HOME=$root/data TMPDIR=$root/tmp KVZIP_REGISTRY_DIR=$root/registry
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR" "$root/in"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_RUNTIME_DIR/kvzip"
python3 "$here/make-costly-inputs.py" "$root/in"

# one INPUT: peak resident KB and wall seconds of one `kvzip -et` of INPUT, and its exit code.
one() {
    printf '1\r\n%s\r\n' "$root/in/$1" > "$XDG_RUNTIME_DIR/kvzip/czip.dat"
    chmod 600 "$XDG_RUNTIME_DIR/kvzip/czip.dat"
    rm -rf "$root/out"
    /usr/bin/time -f '%M %e %U %S' -o "$root/time" "$kvzip" -et "$root/out" </dev/null >/dev/null 2>&1
    local rc=$?
    echo "$(tail -1 "$root/time") $rc"
}

printf '%-14s %-14s %8s %8s %7s %7s %7s %7s\n' input beside "MB" "MB" "wall s" "wall s" "CPU s" "CPU s"
for pair in "lzma-dict.zip lzma-plain.zip" "nest.arc one.arc" "flat.arc one.arc" "bh-deflate.bh bh-stored.bh"; do
    set -- $pair
    for ((r = 0; r < rounds; ++r)); do
        read -r km ks ku kz kc <<<"$(one "$1")"
        read -r pm ps pu pz pc <<<"$(one "$2")"
        printf '%-14s %-14s %8.1f %8.1f %7.2f %7.2f %7.2f %7.2f  (exit %s / %s)\n' "$1" "$2" \
            "$(echo "$km / 1024" | bc -l)" "$(echo "$pm / 1024" | bc -l)" "$ks" "$ps" \
            "$(echo "$ku + $kz" | bc -l)" "$(echo "$pu + $pz" | bc -l)" "$kc" "$pc"
    done
done
uptime
