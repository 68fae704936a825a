#!/usr/bin/env bash
# TAR through the real kvzip without a display, both ways. Archives GNU tar and bsdtar make
# (gnu, pax, ustar and bsdtar's own form) are extracted by kvzip -et as tar extracts them:
# files byte for byte, folders, modes and times, and links as this program extracts links of
# every format (a symbolic link as a file holding its target, a hard link as a copy). kvzip -at
# of the same tree (links stored as links) is read back by tar and bsdtar as that tree. TARs made to do harm (names that
# climb out, links that lead out, a file over a link, links to what is not there, oversized and
# malformed headers) end with their numbered errors and write nothing outside the target.
#
# Usage: kvzip-tar-road.sh PATH-TO-KVZIP
set -u
kvzip=$(realpath "$1")
. "$(dirname "$0")/kvzip-headless-home.sh"
# Modes come out as stored when nothing is masked (tar run as root keeps them all too).
umask 000

# run ARG... : kvzip with $answers (nothing unless set) on standard input; sets $rc and $err.
answers=
run() {
    err=$(cd "$root" && printf '%b' "$answers" | timeout 120 "$kvzip" "$@" 2>&1 >/dev/null)
    rc=$?
}
# extract ARCHIVE TARGET : kvzip -et of one archive into a new folder.
extract() {
    rm -rf "$2"
    list "$1"
    run -et "$2"
}
# What a tree holds as kvzip extracts it: every path with its kind, mode and time, and the bytes of
# every file. Links are never created from an archive: a symbolic link stands as a file holding
# its target's text (mode 0666), a hard link as a file of the same bytes; a ':' in a name is
# written as '_'.
describe() {
    python3 - "$1" <<'PY'
import hashlib, os, stat, sys
top = sys.argv[1]
rows = []
for base, dirs, files in os.walk(top):
    for n in dirs + files:
        p = os.path.join(base, n)
        st = os.lstat(p)
        rel = os.path.relpath(p, top).replace(":", "_")
        if stat.S_ISLNK(st.st_mode):
            rows.append(f"{rel}|f|666|{int(st.st_mtime)}|" + hashlib.sha256(os.readlink(p).encode()).hexdigest())
        elif stat.S_ISDIR(st.st_mode):
            rows.append(f"{rel}|d|{stat.S_IMODE(st.st_mode):o}|{int(st.st_mtime)}|")
        else:
            data = open(p, "rb").read()
            rows.append(f"{rel}|f|{stat.S_IMODE(st.st_mode):o}|{int(st.st_mtime)}|" + hashlib.sha256(data).hexdigest())
print("\n".join(sorted(rows)))
PY
}
same() { [ "$(describe "$1")" = "$(describe "$2")" ]; }

# ---- the tree ---------------------------------------------------------------------------------
src=$root/src
t=$src/tree
mkdir -p "$t/dir0777" "$t/ro" "$t/empty-dir" "$t/$(printf 'd%.0s' $(seq 150))/$(printf 'e%.0s' $(seq 120))"
printf 'plain\n' > "$t/plain.txt"
printf '#!/bin/sh\necho hi\n' > "$t/run.sh" && chmod 0755 "$t/run.sh"
printf 'secret\n' > "$t/secret" && chmod 0600 "$t/secret"
: > "$t/empty"
head -c 3000000 /dev/urandom > "$t/big.bin"
printf 'in 777\n' > "$t/dir0777/f" && chmod 0777 "$t/dir0777"
printf 'read only folder\n' > "$t/ro/f"
printf 'deep\n' > "$t/$(printf 'd%.0s' $(seq 150))/$(printf 'e%.0s' $(seq 120))/$(printf 'f%.0s' $(seq 200)).txt"
printf 'utf-8\n' > "$t/grüße-日本.txt"
printf 'colon\n' > "$t/a:b.txt"
ln -s plain.txt "$t/link-rel"
ln -s /etc/hostname "$t/link-abs"
ln -s nowhere "$t/link-gone"
ln -s "$(printf 'a%.0s' $(seq 150))/x" "$t/link-long"
ln -s dir0777 "$t/link-dir"
ln "$t/plain.txt" "$t/hard.txt"
find "$t" -depth -exec touch -h -d @1600000000 {} +
touch -d @1500000000 "$t/run.sh"
chmod 0555 "$t/ro"

# ---- archives of the tools, extracted by kvzip as tar extracts them -------------------------
(cd "$src" && tar --format=gnu -cf "$root/gnu.tar" tree && tar --format=pax -cf "$root/pax.tar" tree &&
    bsdtar -cf "$root/bsd.tar" tree)
# ustar has no long names: a tree of its own, a path long enough to need the prefix field.
u=$src/u/$(printf 'p%.0s' $(seq 90))/$(printf 'q%.0s' $(seq 60))
mkdir -p "$u" && printf 'prefixed\n' > "$u/$(printf 'n%.0s' $(seq 90))" && ln -s ../x "$u/l"
(cd "$src" && tar --format=ustar -cf "$root/ustar.tar" u)
for form in gnu pax bsd ustar; do
    ref=$root/ref-$form
    tool=tar
    [ $form = bsd ] && tool=bsdtar
    mkdir -p "$ref" && $tool -xf "$root/$form.tar" -C "$ref"
    extract "$root/$form.tar" "$root/out-$form"
    expect "$form: extracted as $tool extracts it" 'code 0 && same "$ref" "$root/out-$form"'
done
expect "gnu: links as files, the folder kept its mode" \
    '[ ! -L "$root/out-gnu/tree/hard.txt" ] && [ "$(cat "$root/out-gnu/tree/hard.txt")" = plain ] &&
     [ "$(stat -c %a "$root/out-gnu/tree/ro")" = 555 ] && [ ! -L "$root/out-gnu/tree/link-abs" ] &&
     [ "$(cat "$root/out-gnu/tree/link-abs")" = /etc/hostname ]'
# Over the first run's files (every one replaced): the same tree again.
list "$root/gnu.tar"
answers='a\n'
run -et "$root/out-gnu"
answers=
expect "gnu again over the first run: the same tree" 'code 0 && same "$root/ref-gnu" "$root/out-gnu"'

# A TAR made of "." (tar cf x.tar .) starts with "./", the target folder itself: no entry to refuse.
mkdir -p "$root/dot/sub"
printf 'a\n' > "$root/dot/a.txt"
printf 'b\n' > "$root/dot/sub/b.txt"
tar cf "$root/dot.tar" -C "$root/dot" .
extract "$root/dot.tar" "$root/out-dot"
expect "a TAR of \".\": its \"./\" is the target folder" 'code 0 && same "$root/dot" "$root/out-dot"'

# ---- kvzip -at: tar and bsdtar read the tree back --------------------------------------------
# Names are stored from the folder kvzip runs in (the file manager's), here $root.
list "$t"
printf '%s\r\n' "$root/k.tar" >> "$listfile"
run -at
expect "-at: the archive is made" 'code 0 && [ -s "$root/k.tar" ]'
for tool in tar bsdtar; do
    mkdir -p "$root/back-$tool"
    $tool -xf "$root/k.tar" -C "$root/back-$tool" 2>/dev/null
    expect "-at: $tool extracts the tree" 'same "$t" "$root/back-$tool/src/tree"'
done
extract "$root/k.tar" "$root/back-kvzip"
expect "-at: kvzip -et extracts the tree" 'code 0 && same "$t" "$root/back-kvzip/src/tree"'
expect "-at: links stored as links" \
    'tar tvf "$root/k.tar" | grep -q "^lrwxrwxrwx .*tree/link-long -> a\{150\}/x$" &&
     tar tvf "$root/k.tar" | grep -q "^hrw.* src/tree/\(plain\|hard\).txt link to src/tree/\(hard\|plain\).txt$"'

# Setuid, setgid and sticky bits are stored, never restored.
mkdir -p "$src/s" && printf 'x\n' > "$src/s/suid" && chmod 06755 "$src/s/suid"
(cd "$src" && tar cf "$root/suid.tar" s)
extract "$root/suid.tar" "$root/out-suid"
expect "setuid stored by tar: extracted without it" 'code 0 && [ "$(stat -c %a "$root/out-suid/s/suid")" = 755 ]'
list "$src/s"
printf '%s\r\n' "$root/ks.tar" >> "$listfile"
run -at
expect "setuid kept in the archive kvzip makes" 'code 0 && tar tvf "$root/ks.tar" | grep -q "^-rwsr-sr-x .*s/suid$"'

# ---- TARs made to do harm ---------------------------------------------------------------------
mkdir -p "$root/outside"
printf 'victim\n' > "$root/outside/victim"
python3 - "$root" <<'PY'
import io, sys, tarfile
root = sys.argv[1]

def add(t, name, data=b"", kind=tarfile.REGTYPE, link=""):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.mode, i.mtime = kind, link, 0o644, 1600000000
    i.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)

def make(name, rows, fmt=tarfile.GNU_FORMAT):
    with tarfile.open(f"{root}/{name}", "w", format=fmt) as t:
        for r in rows:
            add(t, *r)

make("climb.tar", [("../escape1.txt", b"x"), ("/abs-escape.txt", b"x"), ("a/../../escape2.txt", b"x"),
                   ("kept.txt", b"kept")])
make("through-link.tar", [("up", b"", tarfile.SYMTYPE, ".."), ("up/escape3.txt", b"x"),
                          ("out", b"", tarfile.SYMTYPE, f"{root}/outside"), ("out/escape4.txt", b"x"),
                          ("kept.txt", b"kept")])
make("over-link.tar", [("same", b"", tarfile.SYMTYPE, f"{root}/outside/victim"), ("same", b"mine\n")])
make("hard-out.tar", [("h1", b"", tarfile.LNKTYPE, "../../outside/victim"),
                      ("h2", b"", tarfile.LNKTYPE, "later.txt"), ("later.txt", b"later")])
make("devices.tar", [("fifo", b"", tarfile.FIFOTYPE), ("chr", b"", tarfile.CHRTYPE),
                     ("kept.txt", b"kept")])

def header(name, size, kind, extra=b""):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = size
    h[136:148] = b"13524534000\0"
    h[156:157] = kind
    h[257:265] = b"ustar  \0"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)

def pad(b):
    return b + b"\0" * (-len(b) % 512)

end = b"\0" * 1024
with open(f"{root}/long-name.tar", "wb") as f:   # a long name of 100,000 bytes
    f.write(header(b"././@LongLink", b"%011o\0" % 100001, b"L") + pad(b"n" * 100000 + b"\0") +
            header(b"x", b"%011o\0" % 2, b"0") + pad(b"hi") + end)
with open(f"{root}/bad-pax.tar", "wb") as f:     # a pax record whose length lies
    rec = b"99 path=evil\n"
    f.write(header(b"PaxHeader/x", b"%011o\0" % len(rec), b"x") + pad(rec) +
            header(b"x", b"%011o\0" % 2, b"0") + pad(b"hi") + end)
with open(f"{root}/huge-size.tar", "wb") as f:   # base-256 size of 2^62 bytes
    size = b"\x80" + b"\0" * 3 + (1 << 62).to_bytes(8, "big")
    f.write(header(b"first.txt", b"%011o\0" % 2, b"0") + pad(b"ok") + header(b"huge", size, b"0") + end)
with open(f"{root}/bad-sum.tar", "wb") as f:     # the second header's checksum broken
    h = bytearray(header(b"second.txt", b"%011o\0" % 2, b"0"))
    h[0] ^= 1
    f.write(header(b"first.txt", b"%011o\0" % 2, b"0") + pad(b"ok") + bytes(h) + pad(b"no") + end)
PY
outside() { [ "$(cd "$root/outside" && ls -A)" = victim ] && [ "$(cat "$root/outside/victim")" = victim ] &&
    [ -z "$(find "$root" -maxdepth 1 -name 'escape*' -o -maxdepth 1 -name 'abs-escape*')" ] &&
    [ ! -e /abs-escape.txt ]; }

extract "$root/climb.tar" "$root/h1/t"
expect "names that climb out: refused by number, the rest extracted" \
    'code 1 && says "(25245)" && [ "$(grep -c "(25245)" <<<"$err")" -ge 2 ] && [ "$(cat "$root/h1/t/kept.txt")" = kept ] &&
     [ ! -e "$root/h1/escape1.txt" ] && [ ! -e "$root/h1/escape2.txt" ] && outside'
extract "$root/through-link.tar" "$root/h2/t"
expect "files through links an entry made: refused, nothing outside" \
    'code 1 && says "(25245)" && [ "$(cat "$root/h2/t/kept.txt")" = kept ] && [ ! -L "$root/h2/t/out" ] &&
     [ ! -e "$root/h2/escape3.txt" ] && outside'
answers='y\n'
extract "$root/over-link.tar" "$root/h3/t"
answers=
expect "a file over a link of the archive: the link replaced, not written through" \
    'code 0 && [ ! -L "$root/h3/t/same" ] && [ "$(cat "$root/h3/t/same")" = mine ] && outside'
extract "$root/hard-out.tar" "$root/h4/t"
expect "hard links to what is not before them: 25192, nothing made" \
    'code 1 && [ "$(grep -c "(25192)" <<<"$err")" -eq 2 ] && [ ! -e "$root/h4/t/h1" ] && [ ! -e "$root/h4/t/h2" ] &&
     [ "$(cat "$root/h4/t/later.txt")" = later ] && outside'
extract "$root/devices.tar" "$root/h5/t"
expect "devices and pipes: nothing made, no error" \
    'code 0 && [ "$(cd "$root/h5/t" && ls -A)" = kept.txt ]'
for name in long-name bad-pax; do
    extract "$root/$name.tar" "$root/h-$name"
    expect "$name: the archive's headers refused (25114), nothing written" \
        'code 1 && says "(25114)" && [ -z "$(ls -A "$root/h-$name" 2>/dev/null)" ]'
done
extract "$root/huge-size.tar" "$root/h-huge"
expect "a size past the archive's end: named (25114), the entry before it whole" \
    'code 1 && grep -q "huge.*(25114)" <<<"$err" && [ "$(cat "$root/h-huge/first.txt")" = ok ] && [ ! -e "$root/h-huge/huge" ]'
extract "$root/bad-sum.tar" "$root/h-sum"
expect "a broken checksum ends the run (25114) after the entries before it" \
    'code 1 && says "(25114)" && [ "$(cat "$root/h-sum/first.txt")" = ok ] && [ ! -e "$root/h-sum/second.txt" ]'
! grep -qiE 'runtime error|AddressSanitizer' <<<"$err" || { echo "FAILED: sanitizer report"; failed=1; }
chmod -R u+w "$root" 2>/dev/null
exit $failed
