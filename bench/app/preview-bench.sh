#!/usr/bin/env bash
# Makes an archive of 1,000 small text files (once) and runs kvpreviewbench on it: the longest
# time the archive window does not answer while the focus scrolls through its rows, with the
# preview pane off and on.
# Usage: bench/app/preview-bench.sh [BUILD_DIR] [STEP_MS] [PAUSE_EVERY]
#   (inputs in $KV_BENCH_PREVIEW_DIR, default /tmp/kvbench-preview)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
step=${2:-20}
pause=${3:-50}
dir=${KV_BENCH_PREVIEW_DIR:-/tmp/kvbench-preview}
mkdir -p "$dir"
export XDG_DATA_HOME="$dir/data" QT_QPA_PLATFORM=offscreen KVZIP_PROGRAM_DIR="$build/program"
if [ ! -f "$dir/rows.zip" ]; then
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  for i in $(seq -w 1 1000); do
    head -c 20000 /dev/urandom | base64 > "$dir/src/row$i.txt"
  done
  (cd "$dir/src" && zip -q -r "$dir/rows.zip" .)
fi
rm -rf "$dir/work"
mkdir -p "$dir/work"
"$build/bench/kvpreviewbench" "$dir/rows.zip" "$dir/work" "$step" "$pause"
