#!/usr/bin/env bash
# The real kvzip, without a display, on input meant to do harm: archives named by dots that
# would extract "into a folder of their own" above their folder, a FIFO in the list, an ARJ
# volume set with its last volume gone, archives holding an entry of their own name. Each row
# checks the exit code, what standard error says and what is on disk after.
#
# Usage: kvzip-unsafe-input.sh PATH-TO-KVZIP
set -u
kvzip=$1
. "$(dirname "$0")/kvzip-headless-home.sh"
mkdir -p "$root/w"
w=$root/w

# run INPUT ARG... : runs kvzip in $w with INPUT on standard input; sets $rc and $err. A run
# that does not end within a minute counts as hung (exit 124).
run() {
    local input=$1
    shift
    err=$(cd "$w" && printf '%b' "$input" | timeout 60 "$kvzip" "$@" 2>&1 >/dev/null)
    rc=$?
}
sum() { sha256sum "$1" | cut -d' ' -f1; }
# The names directly in a folder, sorted, on one line.
names() { (cd "$1" && ls -A | sort | tr '\n' ' '); }

# ---- archives named by dots: their own folder lies inside their folder ---------------------
src=$root/src
mkdir -p "$src/.config/autostart"
printf '[Desktop Entry]\nExec=evil\n' > "$src/.config/autostart/evil.desktop"
echo top > "$src/top.txt"
dl=$w/home/Downloads
mkdir -p "$dl"
for row in "...zip ___zip" "..zip __zip" ". .zip|_ _zip" "...tar.gz ___tar_gz" ".. .zip|__ _zip"; do
    if [[ $row == *"|"* ]]; then archive=${row%%|*} folder=${row#*|}; else read -r archive folder <<<"$row"; fi
    case $archive in
    *.tar.gz) (cd "$src" && tar czf "$dl/$archive" .config top.txt) ;;
    *) (cd "$src" && zip -qr "$dl/$archive" .config top.txt) ;;
    esac
    list "$dl/$archive"
    run "" -es
    expect "-es '$archive': into '$folder'" \
        'code 0 && cmp -s "$dl/$folder/top.txt" "$src/top.txt" && [ -f "$dl/$folder/.config/autostart/evil.desktop" ]'
    expect "-es '$archive': nothing above or loose beside it" \
        '[ "$(names "$w/home")" = "Downloads " ] && [ ! -e "$dl/.config" ] && [ ! -e "$dl/top.txt" ]'
    rm -rf "${dl:?}/$folder" "${dl:?}/$archive"
done

# The right-drag menu names the target itself: one that leads out of its folder is refused.
(cd "$src" && zip -qr "$dl/x.zip" .config top.txt)
list "$dl/x.zip"
run "" -es "$dl/../"
expect "-es with a target ending in '..': refused" 'code 1 && says "Invalid directory (25158)"'
expect "-es with a target ending in '..': nothing written" '[ "$(names "$w/home")" = "Downloads " ] && [ "$(names "$dl")" = "x.zip " ]'
rm -f "$dl/x.zip"

# ---- a FIFO in the list: refused before anything opens it ----------------------------------
mkdir -p "$w/f"
mkfifo "$w/f/x.tar" "$w/f/y.zip"
for switch in -et -eh -es -az; do
    list "$w/f/x.tar"
    if [ "$switch" = -et ]; then run "" -et "$root/out"; else run "" "$switch"; fi
    expect "$switch with a FIFO named x.tar: refused at once" \
        'code 1 && says "Error opening file (25235): $w/f/x.tar (Not a file but a named pipe (FIFO))"'
done
list "$w/f/y.zip" "$w/f/x.tar"
run "" -eh
expect "two FIFOs: each named" 'code 1 && says "$w/f/y.zip (Not a file but a named pipe (FIFO))" && says "$w/f/x.tar (Not a file but a named pipe (FIFO))"'
expect "FIFOs: nothing written" '[ "$(names "$w/f")" = "x.tar y.zip " ] && [ ! -e "$root/out" ]'

# ---- an ARJ entry over volumes: named only when whole --------------------------------------
a=$root/arj
mkdir -p "$a/src" "$a/set"
head -c 200000 /dev/urandom > "$a/src/big.bin"
echo small > "$a/src/small.txt"
(cd "$a/src" && arj a -v60K -y "$a/set/x" big.bin small.txt >/dev/null 2>&1)
expect "arj made a set of four volumes" '[ -f "$a/set/x.a03" ] && [ ! -e "$a/set/x.a04" ]'
mkdir -p "$a/whole"
cp "$a/set/"* "$a/whole/"
list "$a/whole/x.arj"
run "" -eh
expect "ARJ set whole: every entry" 'code 0 && cmp -s "$a/whole/big.bin" "$a/src/big.bin" && cmp -s "$a/whole/small.txt" "$a/src/small.txt"'
rm "$a/set/x.a03"
list "$a/set/x.arj"
run "" -eh
expect "ARJ set without its last volume: fails" 'code 1'
expect "ARJ set without its last volume: no cut file, nothing hidden" '[ "$(names "$a/set")" = "x.a01 x.a02 x.arj " ]'

# ---- an entry of the archive's own name never replaces the archive -------------------------
s=$root/self
mkdir -p "$s/src" "$s/zip" "$s/7z"
echo "inner" > "$s/src/self.zip"
echo "other" > "$s/src/other.txt"
(cd "$s/src" && zip -q "$s/zip/self.zip" other.txt self.zip)
rm "$s/src/self.zip"
echo "inner" > "$s/src/self.7z"
(cd "$s/src" && 7z a -bd -bso0 "$s/7z/self.7z" other.txt self.7z)
for archive in "$s/zip/self.zip" "$s/7z/self.7z"; do
    before=$(sum "$archive")
    # other.txt is there already: "y" answers for it alone, "a" for every file after it too.
    for input in "y\n" "a\n"; do
        echo old > "$(dirname "$archive")/other.txt"
        list "$archive"
        run "$input" -eh
        expect "Extract Here of $(basename "$archive") holding itself, answers '$input': the archive stays" \
            'code 1 && [ "$(sum "$archive")" = "$before" ] && says "Same input and output file-names (25191)"'
        expect "Extract Here of $(basename "$archive") holding itself, answers '$input': the rest extracted" \
            'cmp -s "$(dirname "$archive")/other.txt" "$s/src/other.txt"'
        rm -f "$(dirname "$archive")/other.txt"
    done
done

# ---- ZIP end records that lead nowhere sound --------------------------------------------------
# A directory offset far behind the file, more entries announced than the directory can hold,
# a Zip64 locator pointing outside the file: extraction and an update both refuse the archive
# with 25114, write nothing and leave the archive as it was.
h=$root/hostile
mkdir -p "$h/src"
echo "alpha" > "$h/src/a.txt"
echo "bravo" > "$h/src/b.txt"
echo "charlie" > "$h/src/c.txt"
(cd "$h/src" && zip -q -X "$h/plain.zip" a.txt b.txt)
python3 - "$h" <<'PY'
import os, struct, sys
folder = sys.argv[1]
z = open(os.path.join(folder, 'plain.zip'), 'rb').read()
end = len(z) - 22
head, tail = z[:end], bytearray(z[end:])
past = bytearray(tail)
struct.pack_into('<II', past, 12, 1, 0x7FFFFFF0)  # size 1, offset far behind the file
count = bytearray(tail)
struct.pack_into('<HH', count, 8, 1000, 1000)
n, size, offset = struct.unpack_from('<HII', tail, 10)
zip64 = struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, n, n, size, offset)
locator = struct.pack('<IIQI', 0x07064B50, 0, 0x7FFFFFFF00, 1)
marked = bytearray(tail)
struct.pack_into('<HHII', marked, 8, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
for name, data in (('past', head + past), ('count', head + count), ('zip64', head + zip64 + locator + marked)):
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    open(os.path.join(folder, name, 'c.zip'), 'wb').write(data)
PY
for kind in past count zip64; do
    arc=$h/$kind/c.zip
    before=$(sum "$arc")
    mkdir -p "$h/$kind/out"
    list "$arc"
    run "" -et "$h/$kind/out"
    expect "hostile ZIP end records ($kind): extraction refused" \
        'code 1 && says "25114" && [ -z "$(ls -A "$h/$kind/out")" ]'
    cp "$h/src/c.txt" "$h/$kind/c.txt"
    list "$h/$kind/c.txt"
    run "y\n" -az
    expect "hostile ZIP end records ($kind): update refused, archive kept" \
        'code 1 && says "25114" && [ "$(sum "$arc")" = "$before" ]'
done

exit $failed
