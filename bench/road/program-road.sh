#!/usr/bin/env bash
# kvzip as a whole process beside the engine's own road and the peers, in one run:
#   start    kvzip -et of a one-file ZIP                    vs  unzip -q of the same file
#   corpus   kvzip -et of the corpus ZIP (zip -r -6)        vs  kvengineroad extract, tar xf, unzip -q
#   tiny     kvengineroad test of the 100,000-file ZIP      vs  unzip -tq
#   tar      kvzip -at of the corpus, kvzip -et of its TAR  vs  bsdtar -cf, bsdtar -xf
# Each pair alternates, ROUNDS rounds; the medians and ratios are printed. With LOAD=busy one
# busy-loop process per core runs beside every case (started and ended by this script).
#
#   bash bench/road/program-road.sh BUILD_DIR [ROUNDS] [CASES]    (a Release build; CASES: any of
#   start corpus tiny tar, default all). Inputs in $KV_BENCH_ROAD_DIR (default /tmp/kvbench-road):
#   corpus/ and tiny/ of ../shared/bench (made there when missing), the archives made once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
cases=${3:-start corpus tiny tar}
shared=${KV_SHARED_DIR:-$here/../../../shared}
dir=${KV_BENCH_ROAD_DIR:-/tmp/kvbench-road}
kvzip=$build/program/kvzip
engine=$build/program/kvengineroad
mkdir -p "$dir"
cd "$dir"
[ -d corpus ] || bash "$shared/bench/make-corpus.sh"
[ -d tiny ] || python3 "$shared/bench/make-tiny.py" tiny
[ -f corpus.zip ] || zip -q -r -6 corpus.zip corpus
[ -f corpus.tar ] || tar cf corpus.tar corpus
[ -f tiny.zip ] || zip -q -r -6 tiny.zip tiny
[ -f one.zip ] || { echo "one small file" > one.txt && zip -q one.zip one.txt; }

# kvzip started the way the file-manager extension starts it: no display, a private home and
# registry, the selection list in the runtime folder.
root=$dir/home
rm -rf "$root" && mkdir -p "$root/h" "$root/tmp" "$root/reg" && mkdir -m 700 "$root/run"
export HOME=$root/h XDG_RUNTIME_DIR=$root/run XDG_CACHE_HOME=$root/h/.cache XDG_CONFIG_HOME=$root/h/.config \
  XDG_DATA_HOME=$root/h/.local TMPDIR=$root/tmp KVZIP_REGISTRY_DIR=$root/reg KVZIP_PROGRAM_DIR=$build/program
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
list() { # ITEM... : the selection list
  mkdir -p -m 700 "$XDG_RUNTIME_DIR/kvzip"
  { printf '%s\r\n' "$#"; printf '%s\r\n' "$@"; } > "$XDG_RUNTIME_DIR/kvzip/czip.dat"
  chmod 600 "$XDG_RUNTIME_DIR/kvzip/czip.dat"
}
busy=()
if [ "${LOAD:-}" = busy ]; then
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    busy+=($!)
  done
fi
stop_busy() { for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_busy EXIT

seconds() { # CMD... : wall seconds of one run (output dropped; a failure stops the script)
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { echo "scale=2; $1 / $2" | bc; }
out=$dir/out
fresh() { rm -rf "$out" && mkdir -p "$out"; sync -f "$dir" 2>/dev/null || true; }
et() { list "$1" && "$kvzip" -et "$2"; }
at() { list "$1" && "$kvzip" -at "$2"; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)${LOAD:+ (+$(nproc) busy loops)}; rounds: $rounds"

for c in $cases; do
  a=() b=() d=() e=()
  case $c in
  start)
    for _ in $(seq "$rounds"); do
      fresh; a+=("$(seconds et "$dir/one.zip" "$out/k")")
      fresh; b+=("$(seconds unzip -q -o one.zip -d "$out/u")")
    done
    echo "start: kvzip -et one.zip $(median "${a[@]}") s, unzip -q $(median "${b[@]}") s," \
      "ratio $(ratio "$(median "${a[@]}")" "$(median "${b[@]}")")"
    ;;
  corpus)
    for _ in $(seq "$rounds"); do
      fresh; a+=("$(seconds et "$dir/corpus.zip" "$out/k")")
      fresh; b+=("$(seconds "$engine" extract corpus.zip "$out/e")")
      fresh; d+=("$(seconds tar xf corpus.tar -C "$out")")
      fresh; e+=("$(seconds unzip -q -o corpus.zip -d "$out/u")")
    done
    m=$(median "${a[@]}")
    echo "corpus: kvzip -et $m s, engine alone $(median "${b[@]}") s, tar xf $(median "${d[@]}") s," \
      "unzip -q $(median "${e[@]}") s; kvzip/engine $(ratio "$m" "$(median "${b[@]}")")," \
      "kvzip/tar $(ratio "$m" "$(median "${d[@]}")")"
    ;;
  tiny)
    for _ in $(seq "$rounds"); do
      a+=("$(seconds "$engine" test tiny.zip)")
      b+=("$(seconds unzip -tq tiny.zip)")
    done
    echo "tiny: engine test $(median "${a[@]}") s, unzip -tq $(median "${b[@]}") s," \
      "ratio $(ratio "$(median "${a[@]}")" "$(median "${b[@]}")")"
    ;;
  tar)
    for _ in $(seq "$rounds"); do
      rm -f "$dir/k.tar" "$dir/b.tar"
      a+=("$(seconds at "$dir/corpus" "$dir/k.tar")")
      b+=("$(seconds bsdtar -cf "$dir/b.tar" corpus)")
      fresh; d+=("$(seconds et "$dir/corpus.tar" "$out/k")")
      fresh; e+=("$(seconds bsdtar -xf corpus.tar -C "$out")")
    done
    rm -f "$dir/k.tar" "$dir/b.tar"
    echo "tar: kvzip -at $(median "${a[@]}") s, bsdtar -cf $(median "${b[@]}") s," \
      "ratio $(ratio "$(median "${a[@]}")" "$(median "${b[@]}")");" \
      "kvzip -et $(median "${d[@]}") s, bsdtar -xf $(median "${e[@]}") s," \
      "ratio $(ratio "$(median "${d[@]}")" "$(median "${e[@]}")")"
    ;;
  esac
done
rm -rf "$out"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
