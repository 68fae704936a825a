#!/usr/bin/env bash
# Makes the listing inputs (once) and runs kvlistbench's rounds beside `7z l`.
# Usage: bench/app/list-bench.sh [BUILD_DIR] [ROUNDS]   (inputs in $KV_BENCH_LIST_DIR, default /tmp/kvbench-list)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-3}
dir=${KV_BENCH_LIST_DIR:-/tmp/kvbench-list}
shared=${KV_SHARED_DIR:-$here/../../../shared}
mkdir -p "$dir"
# The program's window keeps its settings and recent list here, not in the user's.
export KVZIP_REGISTRY_DIR="$dir/registry" XDG_DATA_HOME="$dir/data" QT_QPA_PLATFORM=offscreen
[ -f "$dir/bigcd.zip" ] || python3 "$shared/bench/make-bigcd.py" "$dir/bigcd.zip" 1000000
# The same entries in one folder (the root), dated over four weeks so that the date order means something.
[ -f "$dir/flat.zip" ] || python3 - "$dir/flat.zip" 1000000 <<'PY'
import random, sys, zipfile
random.seed(2)
n = int(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED, allowZip64=True) as z:
    for i in range(n):
        zi = zipfile.ZipInfo('entry_%07d.txt' % i, date_time=(2024, 1, 1 + i % 28, i % 24, 0, 0))
        z.writestr(zi, b'x' * random.randint(0, 64))
PY
ext=${KV_BENCH_LIST_EXT:-.zip}
for archive in bigcd flat; do
  for r in $(seq "$rounds"); do "$build/bench/kvlistbench" list "$dir/$archive.zip" "$ext"; done
done
"$build/bench/kvlistbench" sort "$dir/flat.zip" "$ext"
for archive in bigcd flat; do
  for r in $(seq "$rounds"); do "$build/bench/kvlistbench" window "$dir/$archive.zip"; done
done
