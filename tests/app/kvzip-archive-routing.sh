#!/usr/bin/env bash
# What kvzip takes a file for, and what it extracts from it, started without a display the way
# the file-manager extension starts it: RAR archives (libarchive's test archives, decoded here)
# against bsdtar's extraction of the same files, compressed single files and their TAR forms
# made by gzip, bzip2, xz and zstd, files that are no archive, a two-file uuencoded text and
# two ZIP archives whose headers mislead. Each row checks the exit code, what standard error
# says and what is on disk after.
#
# Usage: kvzip-archive-routing.sh PATH-TO-KVZIP FIXTURE-FOLDER
set -u
kvzip=$(realpath "$1")
fixtures=$(realpath "$2")
. "$(dirname "$0")/kvzip-headless-home.sh"

# run INPUT ARG... : runs kvzip with INPUT on standard input; sets $rc and $err.
run() {
    local input=$1
    shift
    err=$(cd "$root" && printf '%b' "$input" | timeout 120 "$kvzip" "$@" 2>&1 >/dev/null)
    rc=$?
}
expect() {
    local label=$1
    if eval "$2"; then
        echo "ok: $label"
    else
        echo "FAILED: $label (exit $rc)"
        printf '  stderr: %s\n' "$err"
        failed=1
    fi
}
says() { grep -qiF -- "$1" <<<"$err"; }
# extract ARCHIVE TARGET : kvzip -et of one archive into a new folder.
extract() {
    rm -rf "$2"
    list "$1"
    run "" -et "$2"
}
# same REFERENCE OURS : OURS holds what REFERENCE holds, and nothing more. A symbolic link of
# the reference is a file holding the link's target in ours (how links are extracted here).
same() {
    local ref=$1 ours=$2 p
    [ "$(cd "$ref" && find . -mindepth 1 | sort)" = "$(cd "$ours" && find . -mindepth 1 | sort)" ] || return 1
    while IFS= read -r p; do
        if [ -L "$ref/$p" ]; then
            [ -f "$ours/$p" ] && [ "$(cat "$ours/$p")" = "$(readlink "$ref/$p")" ] || return 1
        elif [ -d "$ref/$p" ]; then
            [ -d "$ours/$p" ] || return 1
        else
            [ -f "$ours/$p" ] && [ ! -L "$ours/$p" ] && cmp -s "$ref/$p" "$ours/$p" || return 1
        fi
    done < <(cd "$ref" && find . -mindepth 1)
}
# no_partial FOLDER : nothing there but folders and files that kvzip finished (no temporary
# names left over).
no_temp() { [ -z "$(find "$1" -name '*.kvtmp*' -o -name '.kv*' 2>/dev/null)" ]; }

fx=$root/fx
mkdir -p "$fx"
for f in "$fixtures"/rar/*.uu "$fixtures"/zip/*.uu; do
    b=$(basename "$f" .uu)
    uudecode -o "$fx/${b#test_read_format_}" "$f" || { echo "FAILED: decoding $f"; exit 1; }
done
# A self-extractor: an executable stub in front of a RAR 4 and of a RAR 5 archive.
for n in rar rar5_compressed; do
    { printf 'MZ'; head -c 65534 /dev/zero; cat "$fx/$n.rar"; } > "$fx/$n-sfx.exe"
done

# ---- RAR: every fixture bsdtar reads, extracted by kvzip -et, byte for byte ---------------
for n in rar rar_compress_normal rar_unicode rar_windows rar5_stored rar5_compressed rar5_solid \
    rar5_blake2 rar5_symlink rar5_hardlink rar5_fileattr rar-sfx.exe rar5_compressed-sfx.exe; do
    archive=$fx/$n
    [ -e "$archive" ] || archive=$fx/$n.rar
    ref=$root/ref/$n
    mkdir -p "$ref"
    bsdtar -xf "$archive" -C "$ref" 2>/dev/null || { echo "FAILED: bsdtar cannot read $n"; failed=1; }
    extract "$archive" "$root/out/$n"
    expect "RAR $n: extracted as bsdtar extracts it" 'code 0 && same "$ref" "$root/out/$n"'
done
chmod -R u+w "$root/ref" "$root/out" 2>/dev/null

# A volume set, named by a later volume: read from its first volume on. bsdtar reads one file
# only, so it gives the small files at the set's start; the large one (split over all four)
# passed its CRC check in kvzip and must be the ARM executable it is.
set1=$fx/rar5_multiarchive_solid.part01.rar
mkdir -p "$root/ref/set" && bsdtar -xf "$set1" -C "$root/ref/set" 2>/dev/null
extract "$fx/rar5_multiarchive_solid.part03.rar" "$root/out/vol"
expect "RAR volume set: every file, the split one whole" \
    'code 0 && [ "$(ls "$root/out/vol" | wc -l)" = 9 ] && [ "$(stat -c %s "$root/out/vol/elf-Linux-ARMv7-ls")" = 90808 ] && [ "$(head -c 4 "$root/out/vol/elf-Linux-ARMv7-ls" | od -An -tx1 | tr -d " ")" = 7f454c46 ]'
expect "RAR volume set: the files before the split one as bsdtar gives them" \
    'cmp -s "$root/ref/set/cebula.txt" "$root/out/vol/cebula.txt" && cmp -s "$root/ref/set/test6.bin" "$root/out/vol/test6.bin"'
mkdir -p "$root/half" && cp "$fx/rar5_multiarchive_solid.part01.rar" "$fx/rar5_multiarchive_solid.part02.rar" "$root/half/"
extract "$root/half/rar5_multiarchive_solid.part01.rar" "$root/out/half"
expect "RAR volume set with volumes missing, the volume question declined: fails, no partial file" \
    'code 1 && says "Insert volume" && [ ! -e "$root/out/half/elf-Linux-ARMv7-ls" ] && no_temp "$root/out/half"'

# Self-extractors whose stubs end at the places known stubs end: a ZIP at 7612 and at 25661, an
# ARC at 6674 behind a stub that also holds an LHA method tag at 1947 (the ARC end is tried
# first). Each gives back the file it holds.
mkdir -p "$root/sfxsrc" && printf 'held behind a stub\n%.0s' $(seq 200) > "$root/sfxsrc/held.txt"
(cd "$root/sfxsrc" && zip -q "$fx/held.zip" held.txt && arc a "$fx/held.arc" held.txt >/dev/null 2>&1)
stub() { { printf 'MZ'; head -c $(($1 - 2)) /dev/zero; } > "$2"; }
stub 7612 "$fx/zip7612.exe" && cat "$fx/held.zip" >> "$fx/zip7612.exe"
stub 25661 "$fx/zip25661.exe" && cat "$fx/held.zip" >> "$fx/zip25661.exe"
stub 6674 "$fx/arc6674.exe" && printf -- '-lh5-' | dd of="$fx/arc6674.exe" bs=1 seek=1947 conv=notrunc 2>/dev/null
cat "$fx/held.arc" >> "$fx/arc6674.exe"
for n in zip7612 zip25661 arc6674; do
    extract "$fx/$n.exe" "$root/out/$n"
    expect "stub ending at a known place ($n): the file it holds" \
        'code 0 && cmp -s "$root/sfxsrc/held.txt" "$root/out/$n/held.txt"'
done

# Damaged archives fail with a message; no file is left that did not pass its check.
for n in rar_invalid1 rar5_truncated_huff rar5_distance_overflow; do
    extract "$fx/$n.rar" "$root/out/$n"
    expect "RAR $n (damaged): exit 1 and a message" 'code 1 && says "kvzip: error:"'
    expect "RAR $n (damaged): nothing unfinished left" \
        '[ -z "$(find "$root/out/$n" -type f 2>/dev/null)" ] && no_temp "$root/out/$n"'
done

# Encrypted data or names: the password is asked once, and the reason the entries fail is
# said (libarchive decrypts no RAR), not a wrong password; with the question declined the
# run fails too. Nothing is written either way.
for n in rar_encryption_data rar_encryption_header; do
    for input in "secret\nsecret\nsecret\n" ""; do
        rm -rf "$root/out/$n"
        list "$fx/$n.rar"
        run "$input" -et "$root/out/$n"
        expect "RAR $n, answer '$input': exit 1, nothing written" \
            'code 1 && [ -z "$(find "$root/out/$n" -type f 2>/dev/null)" ]'
        [ -n "$input" ] && expect "RAR $n, a password given: the reason named, asked once" \
            'says "kvzip: error:" && says "encrypt" && ! says "password is incorrect" && [ "$(grep -o "Password:" <<<"$err" | wc -l)" = 1 ]'
    done
done

# ---- compressed single files and their TAR forms ----------------------------------------
src=$root/src
mkdir -p "$src/tree/sub"
printf 'a note\n' > "$src/note.txt"
head -c 30000 /dev/urandom > "$src/tree/sub/data.bin"
printf 'top\n' > "$src/tree/top.txt"
(cd "$src" && tar cf "$root/tree.tar" tree)
c=$root/c
mkdir -p "$c"
for tool in "gzip gz tgz" "bzip2 bz2 tbz2" "xz xz txz" "zstd zst tzst"; do
    read -r prog ext short <<<"$tool"
    "$prog" -c "$src/note.txt" > "$c/note.txt.$ext"
    "$prog" -c "$root/tree.tar" > "$c/tree.tar.$ext"
    cp "$c/tree.tar.$ext" "$c/bare.$ext"   # a TAR inside, no .tar in the name
    cp "$c/tree.tar.$ext" "$c/short.$short"
done
for tool in gz bz2 xz zst; do
    for switch in -et -eh; do
        rm -rf "$root/ce" && mkdir -p "$root/ce"
        cp "$c/note.txt.$tool" "$root/ce/"
        list "$root/ce/note.txt.$tool"
        if [ "$switch" = -et ]; then run "" -et "$root/ce"; else run "" -eh; fi
        expect "$switch note.txt.$tool: the one file" 'code 0 && cmp -s "$root/ce/note.txt" "$src/note.txt"'
        expect "$switch note.txt.$tool: no TAR looked for" '! says "error" && [ -z "$(find "$root/ce" -name "*.tar")" ]'
    done
    for name in "tree.tar.$tool" "bare.$tool"; do
        for switch in -et -eh; do
            rm -rf "$root/ce" && mkdir -p "$root/ce"
            cp "$c/$name" "$root/ce/"
            list "$root/ce/$name"
            if [ "$switch" = -et ]; then run "" -et "$root/ce"; else run "" -eh; fi
            expect "$switch $name: both layers off" \
                'code 0 && cmp -s "$root/ce/tree/sub/data.bin" "$src/tree/sub/data.bin" && cmp -s "$root/ce/tree/top.txt" "$src/tree/top.txt"'
            expect "$switch $name: no TAR left" '[ -z "$(find "$root/ce" "$TMPDIR" -name "*.tar" 2>/dev/null)" ]'
        done
    done
done
for short in tgz tbz2 txz tzst; do
    extract "$c/short.$short" "$root/ce-$short"
    expect "-et short.$short: both layers off" 'code 0 && cmp -s "$root/ce-$short/tree/sub/data.bin" "$src/tree/sub/data.bin"'
done

# ---- files that are no archive ----------------------------------------------------------
n=$root/n
mkdir -p "$n"
head -c 5000 /dev/urandom > "$n/random.arc"
head -c 5000 /dev/urandom > "$n/random.rar"
printf '\032\010this is no ARC header chain at all, only text that begins like one\n' > "$n/fake.arc"
cp "$src/note.txt" "$n/note.zip"
for name in random.arc random.rar fake.arc note.zip; do
    extract "$n/$name" "$root/no/$name"
    expect "no archive $name: exit 1, said so" 'code 1 && says "kvzip: error:"'
    expect "no archive $name: nothing written" '[ -z "$(find "$root/no/$name" -type f 2>/dev/null)" ]'
done
# A real ARC archive is still one, under its name and under another.
(cd "$src" && arc a "$n/real.arc" note.txt >/dev/null 2>&1)
cp "$n/real.arc" "$n/real.dat"
for name in real.arc real.dat; do
    extract "$n/$name" "$root/arc-$name"
    expect "ARC $name: its file" 'code 0 && cmp -s "$root/arc-$name/NOTE.TXT" "$src/note.txt" || cmp -s "$root/arc-$name/note.txt" "$src/note.txt"'
done

# ---- a uuencoded text of two files ------------------------------------------------------
head -c 3000 /dev/urandom > "$src/second.bin"
(cd "$src" && uuencode note.txt note.txt > "$root/two.uue" && uuencode second.bin second.bin >> "$root/two.uue")
extract "$root/two.uue" "$root/uue"
expect "two.uue: both files" 'code 0 && cmp -s "$root/uue/note.txt" "$src/note.txt" && cmp -s "$root/uue/second.bin" "$src/second.bin"'

# ---- ZIP headers that mislead -----------------------------------------------------------
# The central names of entries 2 and 3 are code-page 437 text ("\x94", "\x84") with Unicode
# fields of the same names; entry 4's field matches its name. With entry 2's central name
# changed after the field was written, its field no longer belongs to it and is ignored.
extract "$fx/zip_7075_utf8_paths.zip" "$root/z7075"
expect "ZIP Unicode path fields whose names match" \
    'code 0 && [ "$(cd "$root/z7075" && ls | sort | tr "\n" "|")" = "File 1.txt|File 2 - ö.txt|File 3 - ä.txt|File 4 - å.txt|" ]'
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); c = d.find(b"PK\x01\x02"); open(sys.argv[2], "wb").write(d[:c] + d[c:].replace(b"File 2 - \x94.txt", b"File 2 - y.txt"))' \
    "$fx/zip_7075_utf8_paths.zip" "$fx/zip_7075_renamed.zip"
extract "$fx/zip_7075_renamed.zip" "$root/z7075r"
expect "ZIP Unicode path field of another name: ignored" \
    'code 0 && [ "$(cd "$root/z7075r" && ls | sort | tr "\n" "|")" = "File 1.txt|File 2 - y.txt|File 3 - ä.txt|File 4 - å.txt|" ]'
extract "$fx/zip_msdos.zip" "$root/zdos"
expect "ZIP folders marked by their MS-DOS attribute only" \
    'code 0 && [ -d "$root/zdos/def" ] && [ -f "$root/zdos/def/foo" ] && [ -d "$root/zdos/jkl" ] && [ -f "$root/zdos/abc" ]'

# ---- empty ZIP archives -----------------------------------------------------------------
# An end record alone, once without and once with an archive comment: an archive without
# entries either way, nothing to extract and nothing to complain about.
python3 -c 'import struct, sys; open(sys.argv[1], "wb").write(b"PK\x05\x06" + bytes(16) + struct.pack("<H", 0))' "$root/empty.zip"
python3 -c 'import struct, sys; c = b"an archive with no entries"; open(sys.argv[1], "wb").write(b"PK\x05\x06" + bytes(16) + struct.pack("<H", len(c)) + c)' "$root/empty-comment.zip"
for z in empty empty-comment; do
    extract "$root/$z.zip" "$root/$z"
    expect "$z.zip: no entries, no error" 'code 0 && [ -z "$(ls -A "$root/$z" 2>/dev/null)" ]'
done

# ---- the names the 7-Zip library is asked to open, and their neighbours -------------------
# Each made by its usual tool and extracted by kvzip -et, whichever road takes it.
s7=$root/s7
mkdir -p "$s7/deb"
(cd "$src" && tar cf "$s7/t.tar" note.txt tree && tar czf "$s7/t.tgz" note.txt tree &&
    ar rc "$s7/lib.a" note.txt tree/top.txt && lha -aq "$s7/t.lzh" note.txt tree/top.txt &&
    gcab -c "$s7/t.cab" note.txt tree/top.txt && base64 note.txt > "$s7/bare.b64" &&
    uuencode -m note.txt note.txt > "$s7/head.b64") || { echo "FAILED: making the 7-Zip names' files"; exit 1; }
(cd "$s7/deb" && printf '2.0\n' > debian-binary && tar czf control.tar.gz -C "$src" note.txt &&
    tar czf data.tar.gz -C "$src" tree && ar rc "$s7/pkg.deb" debian-binary control.tar.gz data.tar.gz)
for name in t.tar t.tgz; do
    extract "$s7/$name" "$root/s7out/$name"
    expect "-et $name: every file" 'code 0 && cmp -s "$root/s7out/$name/note.txt" "$src/note.txt" && cmp -s "$root/s7out/$name/tree/sub/data.bin" "$src/tree/sub/data.bin"'
done
for name in lib.a t.lzh t.cab; do
    extract "$s7/$name" "$root/s7out/$name"
    expect "-et $name: both files" 'code 0 && cmp -s "$root/s7out/$name/note.txt" "$src/note.txt" && cmp -s "$(find "$root/s7out/$name" -name top.txt)" "$src/tree/top.txt"'
done
extract "$s7/pkg.deb" "$root/s7out/deb"
expect "-et pkg.deb: its three members" \
    'code 0 && cmp -s "$root/s7out/deb/debian-binary" "$s7/deb/debian-binary" && cmp -s "$root/s7out/deb/data.tar.gz" "$s7/deb/data.tar.gz" && cmp -s "$root/s7out/deb/control.tar.gz" "$s7/deb/control.tar.gz"'
extract "$s7/bare.b64" "$root/s7out/bare"
expect "-et bare.b64 (no header): the decoded file" 'code 0 && cmp -s "$root/s7out/bare/bare" "$src/note.txt"'
extract "$s7/head.b64" "$root/s7out/head"
expect "-et head.b64 (begin-base64): the decoded file" 'code 0 && cmp -s "$root/s7out/head/note.txt" "$src/note.txt"'

exit $failed
