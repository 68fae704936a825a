#!/usr/bin/env bash
# Times the shell host's "list" over a selection of 1,000 files, 100 of them 2 MB programs
# (".exe" with no archive inside, so every program is searched in all three passes), the
# worst case of the menu's archive classifier. No peer has this menu: the figure stands alone.
#
#   bash bench/shellext-list.sh BUILD_DIR     (a build without sanitizers, e.g. build)
set -euo pipefail
build=${1:-build}
program="$build/program"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files" "$work/registry" "$work/run"
chmod 700 "$work/run"
for i in $(seq 1 900); do echo "file $i" > "$work/files/note$i.txt"; done
for i in $(seq 1 100); do head -c 2000000 /dev/urandom > "$work/files/setup$i.exe"; done
cd "$work/files"
export KVZIP_REGISTRY_DIR="$work/registry" XDG_RUNTIME_DIR="$work/run" LC_ALL=C
# One run to bring the files into the page cache, then three timed runs.
"$OLDPWD/$program/kvzshellhost" --library "$OLDPWD/$program/libkvzshlext.so" list context -- * > /dev/null
# Wall-clock, user and system seconds of each run (on a busy machine the CPU figures tell more).
TIMEFORMAT='run: %3R s wall, %3U s user, %3S s system'
for run in 1 2 3; do
  time "$OLDPWD/$program/kvzshellhost" --library "$OLDPWD/$program/libkvzshlext.so" list context -- * > /dev/null
done
