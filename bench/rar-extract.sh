#!/usr/bin/env bash
# RAR extraction through `kvzip -et` against `bsdtar -xf` (libarchive decodes the data for
# both) on the largest compressed RAR fixture, libarchive's test_read_format_rar_compress_normal
# (14.6 KB packed, 40 KB in four files and a link). Two rows, alternating, five rounds each:
#   one archive:   one kvzip run against one bsdtar run (start-up dominates: kvzip starts Qt);
#   200 archives:  one kvzip run over a selection of 200 copies, each into its own folder
#                  (-es), against bsdtar run once per copy, as a file manager runs it.
# Prints the medians and their ratios, with the machine's load.
#
#   bash bench/rar-extract.sh BUILD_DIR     (a build without sanitizers, e.g. build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kvzip="$(cd "${1:-build}" && pwd)/program/kvzip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config \
    XDG_DATA_HOME=$work/data TMPDIR=$work/tmp KVZIP_REGISTRY_DIR=$work/registry
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$HOME" "$TMPDIR" && mkdir -m 700 "$XDG_RUNTIME_DIR"

uudecode -o one.rar "$here/../tests/fixtures/rar/test_read_format_rar_compress_normal.rar.uu"
mkdir many
for i in $(seq 1 200); do cp one.rar "many/a$i.rar"; done

list() { # the selection list as the file-manager extension writes it
  mkdir -p -m 700 "$XDG_RUNTIME_DIR/kvzip"
  { printf '%s\r\n' "$#"; printf '%s\r\n' "$@"; } > "$XDG_RUNTIME_DIR/kvzip/czip.dat"
  chmod 600 "$XDG_RUNTIME_DIR/kvzip/czip.dat"
}
seconds() { # runs "$@" and prints its wall-clock seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
# Only the extracting process is timed: the selection list and the peer's target folder are
# made before the clock starts.
ours_one() { "$kvzip" -et "$work/out-ours" < /dev/null; }
peer_one() { bsdtar -xf one.rar -C out-peer; }
ours_many() { "$kvzip" -es < /dev/null; }
peer_many() { for f in many/*.rar; do mkdir -p "${f%.rar}.peer" && bsdtar -xf "$f" -C "${f%.rar}.peer"; done; }
clean_many() { find many -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
p1=() o1=() pm=() om=()
for round in 1 2 3 4 5; do
  rm -rf out-ours out-peer && mkdir out-peer
  p1+=("$(seconds peer_one)")
  list "$work/one.rar"
  o1+=("$(seconds ours_one)")
  clean_many
  pm+=("$(seconds peer_many)")
  list "$work"/many/*.rar
  om+=("$(seconds ours_many)")
  echo "round $round: one: bsdtar ${p1[-1]} s, kvzip ${o1[-1]} s; 200: bsdtar ${pm[-1]} s, kvzip ${om[-1]} s"
done
diff -r out-peer out-ours > /dev/null && echo "one archive: outputs equal (links aside)" || \
  echo "one archive: outputs differ (bsdtar writes the link as a link, kvzip as a file holding its target)"
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
a=$(median "${p1[@]}") b=$(median "${o1[@]}") c=$(median "${pm[@]}") d=$(median "${om[@]}")
echo "median one archive: bsdtar $a s, kvzip $b s, ratio $(echo "scale=2; $b / $a" | bc)"
echo "median 200 archives: bsdtar $c s, kvzip $d s, ratio $(echo "scale=2; $d / $c" | bc)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
