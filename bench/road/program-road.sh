#!/usr/bin/env bash
# kvzip as a whole process beside the engine's own road and the peers, in one run:
#   start    kvzip -et of a one-file ZIP                    vs  unzip -q of the same file
#   corpus   kvzip -et of the corpus ZIP (zip -r -6)        vs  kvengineroad extract, tar xf, unzip -q
#   tiny     kvengineroad test of the 100,000-file ZIP      vs  unzip -tq
#   tar      kvzip -at of the corpus, kvzip -et of its TAR  vs  bsdtar -cf, bsdtar -xf
# Each pair alternates, ROUNDS rounds; the medians of wall time (and of CPU time, user + system)
# and the ratios of the wall medians are printed. With LOAD=busy one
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
listto() { # TARGET ITEM : the selection list of one item with its target
  list "$2"
  printf '%s\r\n' "$1" >> "$XDG_RUNTIME_DIR/kvzip/czip.dat"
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

seconds() { # CMD... : "WALL/CPU" seconds of one run (output dropped; a failure stops the script)
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%U %S" -o "$dir/time" "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s%N)
  # The wall time in milliseconds from the clock (time's own has hundredths only).
  awk -v ms=$(( (t1 - t0) / 1000000 )) '{printf "%.3f/%.2f\n", ms / 1000, $1 + $2}' "$dir/time"
}
# median WALL/CPU... : the median wall seconds, and the median CPU seconds in brackets
median() {
  local w c
  w=$(printf '%s\n' "$@" | cut -d/ -f1 | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  c=$(printf '%s\n' "$@" | cut -d/ -f2 | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  echo "$w ($c CPU)"
}
ratio() { awk -v a="${1%% *}" -v b="${2%% *}" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a" }'; }
out=$dir/out
fresh() { rm -rf "$out" && mkdir -p "$out"; sync -f "$dir" 2>/dev/null || true; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)${LOAD:+ (+$(nproc) busy loops)}; rounds: $rounds"

for c in $cases; do
  a=() b=() d=() e=()
  case $c in
  start)
    for _ in $(seq "$rounds"); do
      fresh; list "$dir/one.zip"; a+=("$(seconds "$kvzip" -et "$out/k")")
      fresh; b+=("$(seconds unzip -q -o one.zip -d "$out/u")")
    done
    echo "start: kvzip -et one.zip $(median "${a[@]}") s, unzip -q $(median "${b[@]}") s," \
      "ratio $(ratio "$(median "${a[@]}")" "$(median "${b[@]}")")"
    ;;
  corpus)
    for _ in $(seq "$rounds"); do
      fresh; list "$dir/corpus.zip"; a+=("$(seconds "$kvzip" -et "$out/k")")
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
      listto "$dir/k.tar" "$dir/corpus"; a+=("$(seconds "$kvzip" -at)")
      b+=("$(seconds bsdtar -cf "$dir/b.tar" corpus)")
      fresh; list "$dir/corpus.tar"; d+=("$(seconds "$kvzip" -et "$out/k")")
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
