#!/usr/bin/env bash
# The self-extractor against `7z x`: the corpus packed once with `7z a`, then extracted by the
# peer from the .7z and by our stub from a self-extractor holding the same .7z (typed folder,
# overwrite, no questions), alternating, three rounds each; the medians and their ratio.
#
#   bash bench/sfx-extract.sh BUILD_DIR CORPUS     (a build without sanitizers, e.g. build-rel)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
corpus=$(cd "${2:-corpus}" && pwd)
stub="$build/program/SFXS/QXSZIPSFX.DAT"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

7z a -bd -mx5 corpus.7z "$corpus" > /dev/null
# The options: tag, archive name, typed folder "out-sfx", overwrite, no prompt, no message.
python3 - "$stub" corpus.7z corpus.run << 'EOF'
import sys
stub, archive, out = sys.argv[1:]
r = bytearray(832)
def text(at, s):
    b = s.encode()
    r[at] = len(b)
    r[at + 1:at + 1 + len(b)] = b
text(0, "QSZ")
text(4, "corpus.7z")
r[260] = 255
text(261, "out-sfx")
r[517] = 0
r[823] = 1
with open(out, "wb") as f:
    f.write(open(stub, "rb").read() + bytes(r) + open(archive, "rb").read())
EOF
chmod +x corpus.run
echo "archive: $(stat -c %s corpus.7z) bytes; stub: $(stat -c %s "$stub") bytes; load: $(cut -d' ' -f1-3 /proc/loadavg)"

seconds() { # runs "$@" and prints its wall-clock seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
peer=() ours=()
for round in 1 2 3; do
  rm -rf out-7z out-sfx
  peer+=("$(seconds 7z x -bd -y -oout-7z corpus.7z)")
  ours+=("$(seconds ./corpus.run --console)")
  echo "round $round: 7z x ${peer[-1]} s, self-extractor ${ours[-1]} s"
done
diff -r out-7z out-sfx > /dev/null && echo "outputs equal"
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
p=$(median "${peer[@]}") o=$(median "${ours[@]}")
echo "median: 7z x $p s, self-extractor $o s, ratio $(echo "scale=3; $o / $p" | bc)"
