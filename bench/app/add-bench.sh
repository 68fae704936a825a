#!/usr/bin/env bash
# Runs kvaddbench on the corpus: a new ZIP and a new 7z through AddFiles beside the writers alone.
# Usage: bench/app/add-bench.sh [BUILD_DIR] [ROUNDS]   (work in $KV_BENCH_ADD_DIR, default
# /tmp/kvbench-add; the corpus from $KV_CORPUS_DIR or ../shared/bench/make-corpus.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-3}
dir=${KV_BENCH_ADD_DIR:-/tmp/kvbench-add}
shared=${KV_SHARED_DIR:-$here/../../../shared}
corpus=${KV_CORPUS_DIR:-$dir/corpus}
mkdir -p "$dir/work"
export XDG_DATA_HOME="$dir/data" QT_QPA_PLATFORM=offscreen
[ -d "$corpus" ] || (cd "$dir" && bash "$shared/bench/make-corpus.sh")
"$build/bench/kvaddbench" "$corpus" "$dir/work" "$rounds"
