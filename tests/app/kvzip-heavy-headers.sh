#!/usr/bin/env bash
# Archives whose headers ask for far more than their size, through the real kvzip without a
# display (`-et` with a selection list): an LZMA entry whose header asks for a 306 MB
# dictionary, an XZ entry asking for 1.5 GB, and 4,000 nested ARC folder records. Each row
# checks the exit code, what standard error says and what is on disk after.
#
# Usage: kvzip-heavy-headers.sh PATH-TO-KVZIP
set -u
kvzip=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$(dirname "$0")/kvzip-headless-home.sh"
mkdir -p "$root/in"

run() {
    err=$(cd "$root" && "$kvzip" "$@" 2>&1 </dev/null >/dev/null)
    rc=$?
}

python3 "$here/../../bench/make-costly-inputs.py" "$root/in" lzma arc
python3 - "$root/in" <<'PY'
import lzma, os, struct, sys, zipfile, zlib
folder = sys.argv[1]
data = b''.join(b'line %d of the xz entry\n' % (i % 997) for i in range(4000))
xz = bytearray(lzma.compress(data, format=lzma.FORMAT_XZ))
# The block header behind the stream header: size, flags, LZMA2 id, property size, the
# dictionary byte (37: 1.5 GB), padding, CRC-32.
xz[16] = 37
struct.pack_into('<I', xz, 20, zlib.crc32(bytes(xz[12:20])))
name = b'xz.txt'
local = struct.pack('<IHHHIIIIHH', 0x04034B50, 63, 0, 95, 0x00210000, zlib.crc32(data), len(xz), len(data),
                    len(name), 0) + name + bytes(xz)
central = struct.pack('<IHHHHIIIIHHHHHII', 0x02014B50, 63, 63, 0, 95, 0x00210000, zlib.crc32(data), len(xz),
                      len(data), len(name), 0, 0, 0, 0, 0x20, 0) + name
end = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
open(os.path.join(folder, 'xz-dict.zip'), 'wb').write(local + central + end)
open(os.path.join(folder, 'xz.txt'), 'wb').write(data)
PY
python3 -c "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read('entry.bin'))" "$root/in/lzma-plain.zip" > "$root/in/entry.bin"

list "$root/in/lzma-dict.zip"
run -et "$root/out"
expect "an LZMA entry asking for a 306 MB dictionary extracts" \
    'code 0 && [ -z "$err" ] && cmp -s "$root/out/entry.bin" "$root/in/entry.bin"'

rm -rf "$root/out"
list "$root/in/xz-dict.zip"
run -et "$root/out"
expect "an XZ entry asking for a 1.5 GB dictionary extracts" 'code 0 && cmp -s "$root/out/xz.txt" "$root/in/xz.txt"'

rm -rf "$root/out"
list "$root/in/nest.arc"
run -et "$root/out"
# The program names only some of the engine's numbered errors; where it names this one, it
# does so once and the run fails.
expect "4,000 nested ARC folders: the part past the longest name is left out, the rest extracts" \
    '{ { code 0 && [ -z "$err" ]; } || { code 1 && [ "$(grep -c "Invalid file name" <<<"$err")" -eq 1 ]; }; } &&
     [ "$(cat "$root/out/TOP.TXT")" = top ] && [ "$(find "$root/out" -name DEEP.TXT | wc -l)" -eq 0 ] &&
     [ "$(find "$root/out" -type d | wc -l)" -eq 456 ]'

rm -rf "$root/out"
list "$root/in/flat.arc"
run -et "$root/out"
expect "4,000 ARC folders side by side extract" \
    'code 0 && [ "$(cat "$root/out/TOP.TXT")" = top ] && [ -d "$root/out/F0003999" ]'

exit $failed
