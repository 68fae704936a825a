#!/usr/bin/env bash
# Makes the corpus archives (once) and runs kvextractbench on the corpus ZIP and the corpus 7z.
# Usage: bench/app/extract-bench.sh [BUILD_DIR] [ROUNDS]   (inputs in $KV_BENCH_EXTRACT_DIR,
# default /tmp/kvbench-extract; the corpus from $KV_CORPUS_DIR or ../shared/bench/make-corpus.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-3}
dir=${KV_BENCH_EXTRACT_DIR:-/tmp/kvbench-extract}
shared=${KV_SHARED_DIR:-$here/../../../shared}
corpus=${KV_CORPUS_DIR:-$dir/corpus}
mkdir -p "$dir"
export XDG_DATA_HOME="$dir/data" QT_QPA_PLATFORM=offscreen
[ -d "$corpus" ] || (cd "$dir" && bash "$shared/bench/make-corpus.sh")
[ -f "$dir/corpus.zip" ] || (cd "$corpus" && zip -q -r -6 "$dir/corpus.zip" .)
[ -f "$dir/corpus.7z" ] || (cd "$corpus" && 7z a -bd -bso0 "$dir/corpus.7z" . >/dev/null)
for archive in corpus.zip corpus.7z; do
  "$build/bench/kvextractbench" "$dir/$archive" "$dir/work" "$rounds"
done
