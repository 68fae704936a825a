#!/usr/bin/env bash
# The libraries only some archives need (libcrypto, libgcrypt, libmspack, libarchive) are
# opened by kvzip the first time an archive needs them. The program links none of them; a
# headless extraction of a plain ZIP maps none of them; an AES-encrypted ZIP, a cabinet (read
# through the 7-Zip library) and a RAR archive come out whole, each mapping only the library
# it needs. Where a library is
# broken (found first through LD_LIBRARY_PATH: a file that is no library, or a library without
# the functions asked for) the archive that needs it fails with its numbered error, nothing is
# written for it, and the others are not hurt.
#
# Usage: kvzip-libraries-on-demand.sh PATH-TO-KVZIP FIXTURE-FOLDER
set -u
kvzip=$(realpath "$1")
fixtures=$(realpath "$2")
. "$(dirname "$0")/kvzip-headless-home.sh"
libs="libcrypto.so.3 libgcrypt.so.20 libmspack.so.0 libarchive.so.13"

# run INPUT ARCHIVE TARGET [NAME=VALUE...] : kvzip -et of ARCHIVE into TARGET, with INPUT on
# standard input and the loader's trace of the files it maps; sets $rc and $err.
run() {
    local input=$1 archive=$2 target=$3
    shift 3
    list "$archive"
    err=$(printf '%b' "$input" | env LD_DEBUG=files "$@" timeout 120 "$kvzip" -et "$target" 2>&1 >/dev/null)
    rc=$?
}
mapped() { grep -qE "file=([^ ]*/)?$1 \[" <<<"$err"; }
# Libraries the loader maps anyway, through another library the program links (libgcrypt comes
# with the system's D-Bus library where the program links Qt's D-Bus module): not ours to open.
pulled=$(ldd "$kvzip" | awk '{print $1}')
ours_mapped() { # the libraries of $libs this run mapped that nothing linked brought
    local l out=
    for l in $libs; do
        grep -qx "$l" <<<"$pulled" && continue
        mapped "$l" && out="$out $l"
    done
    echo "${out# }"
}

expect "linked by the program: none of $libs" \
    '! readelf -d "$kvzip" | grep NEEDED | grep -qE "libcrypto|libgcrypt|libmspack|libarchive"'

src=$root/src
mkdir -p "$src"
seq 1 4000 > "$src/a.txt"
head -c 20000 /dev/urandom > "$src/b.bin"
(cd "$src" && zip -q plain.zip a.txt b.bin && 7z a -tzip -mem=AES256 -pright aes.zip a.txt b.bin >/dev/null &&
    gcab -cz x.cab a.txt b.bin)
uudecode -o "$src/x.rar" "$fixtures/rar/test_read_format_rar5_compressed.rar.uu"
mkdir -p "$root/ref/rar" && bsdtar -xf "$src/x.rar" -C "$root/ref/rar"
mkdir -p "$root/ref/src" && cp "$src/a.txt" "$src/b.bin" "$root/ref/src/"
same() { diff -r "$1" "$2" >/dev/null; }

# name | archive | password input | reference | the library it needs | the error without it
cases="plain|plain.zip||src||
aes|aes.zip|right\\n|src|libcrypto.so.3|Unsupported password encryption (25327)
cab|x.cab||src||
rar|x.rar||rar|libarchive.so.13|Unrar?.dll not found (25260)"

while IFS='|' read -r row archive input ref lib _; do
    run "$input" "$src/$archive" "$root/out/$row"
    expect "$row: extracted whole, mapping only ${lib:-none of the four}" \
        'code 0 && same "$root/ref/$ref" "$root/out/$row" && [ "$(ours_mapped)" = "$lib" ]'
done <<<"$cases"

# Broken libraries first on the loader's path: libmspack and libarchive files that are no
# library, a libcrypto that is another library (lacking every function asked for).
broken=$root/broken
mkdir -p "$broken"
echo "no library" > "$broken/libmspack.so.0"
echo "no library" > "$broken/libarchive.so.13"
cp "$(ldconfig -p | awk '$1 == "libz.so.1" {print $NF; exit}')" "$broken/libcrypto.so.3"
while IFS='|' read -r row archive input ref lib message; do
    run "$input" "$src/$archive" "$root/broken-out/$row" LD_LIBRARY_PATH="$broken"
    if [ -z "$lib" ]; then
        expect "$row, the libraries broken: extracted whole" 'code 0 && same "$root/ref/$ref" "$root/broken-out/$row"'
        continue
    fi
    expect "$row, $lib broken: exit 1 with a message, nothing written" \
        'code 1 && says "kvzip: error:" && [ -z "$(ls -A "$root/broken-out/$row" 2>/dev/null)" ]'
    [ -n "$message" ] && expect "$row, $lib broken: the library's own error" 'says "$message"'
done <<<"$cases"

exit $failed
