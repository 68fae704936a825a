#!/usr/bin/env bash
# The real kvzip started the way the file-manager extension starts it, without a display:
# a private home, XDG folders, temporary folder and registry; the selection list is written
# here. Each row checks the exit code, what standard error says and what is on disk after.
#
# Usage: kvzip-command-line.sh PATH-TO-KVZIP
set -u
kvzip=$1
. "$(dirname "$0")/kvzip-headless-home.sh"
mkdir -p "$root/w"
w=$root/w

# run INPUT ARG... : runs kvzip in $w with INPUT on standard input; sets $rc and $err.
run() {
    local input=$1
    shift
    err=$(cd "$w" && printf '%b' "$input" | "$kvzip" "$@" 2>&1 >/dev/null)
    rc=$?
}
# expect NAME CONDITION : reports the row; CONDITION is shell text.
sum() { sha256sum "$1" | cut -d' ' -f1; }
# Only what the row made is there: the folder holds exactly the names given.
only() {
    [ "$(cd "$w" && ls -A | sort | tr '\n' ' ')" = "$* " ]
}

echo "some notes" > "$w/notes.txt"

# ---- what cannot be used: exit 2, a message, nothing written ------------------------------
rm -f "$listfile"
run "" -az
expect "no list file" 'code 2 && says "kvzip: error: No file(s) selected."'
expect "no list file: nothing made" 'only notes.txt'

list
run "" -az
expect "count 0" 'code 2 && says "kvzip: error: No file(s) selected."'
expect "count 0: list taken" 'test ! -e "$listfile"'

mkdir -p -m 700 "$XDG_RUNTIME_DIR/kvzip"
printf 'abc\r\n%s\r\n' "$w/notes.txt" > "$listfile"
run "" -az
expect "first line abc" 'code 2 && says "first line is no count"'
expect "first line abc: nothing made" 'only notes.txt'

printf '1\r\n%s\r\n' "$w/notes.txt" > "$root/real.dat"
ln -s "$root/real.dat" "$listfile"
run "" -az
expect "a list that is a link" 'code 2 && says "symbolic link"'
expect "a list that is a link: link and file stay" 'test -L "$listfile" -a -f "$root/real.dat"'
expect "a list that is a link: nothing made" 'only notes.txt'
rm -f "$listfile"

list "$w/notes.txt"
chown 4242 "$listfile"
run "" -az
expect "a list of another user" 'code 2 && says "belongs to another user"'
expect "a list of another user: nothing made" 'only notes.txt'
rm -f "$listfile"

run "" /no/such.zip
expect "kvzip /no/such.zip" 'code 2 && says "kvzip: error: File not found: /no/such.zip"'

# Items that are there but are no files are named by what they are; nothing waits on a pipe.
mkfifo "$w/pipe"
ln -s "$w/notes.txt" "$w/link.txt"
ln -s "$w/gone.txt" "$w/dangling.txt"
run "" "$w/pipe"
expect "kvzip PIPE" 'code 2 && says "kvzip: error: Not a file but a named pipe (FIFO): $w/pipe"'
run "" "$w/dangling.txt"
expect "kvzip LINK-TO-NOTHING" 'code 2 && says "Not a file but a symbolic link: $w/dangling.txt"'
for switch in -az -asz; do
    list "$w/notes.txt" "$w/pipe"
    run "" $switch
    expect "$switch with a pipe among the items" 'code 1 && says "Not a file but a named pipe (FIFO)"'
done
list "$w/link.txt"
run "" -az
expect "-az of a link" 'code 1 && says "Not a file but a symbolic link"'
rm -f "$w/pipe" "$w/link.txt" "$w/dangling.txt"
expect "items that are no files: nothing made" 'only notes.txt'

list "$w/notes.txt"
run "" -a
expect "-a without a display" 'code 2 && says "needs a display"'
expect "-a without a display: list left for a run that can use it" 'test -f "$listfile"'
expect "-a without a display: nothing made" 'only notes.txt'
run ""
expect "no argument without a display" 'code 2 && says "needs a display"'

# ---- an existing archive: the questions come first ----------------------------------------
echo "not really an archive" > "$w/notes.zip"
before=$(sum "$w/notes.zip")
for input in "n\nn\n" "" "n\n"; do
    list "$w/notes.txt"
    run "$input" -az
    expect "existing archive, answers '$input'" 'code 1 && [ "$(sum "$w/notes.zip")" = "$before" ]'
    expect "existing archive, answers '$input': asked" 'says "already exists. Update existing file?"'
done
rm -f "$w/notes.zip"

# ---- add switches -------------------------------------------------------------------------
list "$w/notes.txt"
run "" -az
expect "-az of one file" 'code 0 && unzip -tq "$w/notes.zip" >/dev/null'
expect "-az of one file: list taken" 'test ! -e "$listfile"'

list "$w/notes.txt"
run "" -asz
expect "-asz" 'code 0 && 7z t "$w/notes.7z" >/dev/null'

mkdir -p "$w/d"
echo a > "$w/d/a.txt"
echo b > "$w/d/b.txt"
for row in "-atg d/d.tar.gz tzf" "-atb d/d.tar.bz2 tjf" "-at d/d.tar tf"; do
    read -r switch made how <<<"$row"
    list "$w/d/a.txt" "$w/d/b.txt"
    run "" "$switch"
    expect "$switch: names relative to the working folder" \
        'code 0 && [ "$(cd "$w" && tar "$how" "$made" | sort | tr "\n" " ")" = "d/a.txt d/b.txt " ]'
    rm -f "$w/$made"
done

# An existing archive (made by zip, holding other.txt): update, overwrite, read-only.
echo "other" > "$w/other.txt"
(cd "$w" && zip -q "$root/old.zip" other.txt)
names() { unzip -Z1 "$1" | sort | tr '\n' ' '; }
cp "$root/old.zip" "$w/notes.zip"
list "$w/notes.txt"
run "y\n" -az
expect "existing archive, y: updated" 'code 0 && [ "$(names "$w/notes.zip")" = "notes.txt other.txt " ]'
cp "$root/old.zip" "$w/notes.zip"
list "$w/notes.txt"
run "n\ny\n" -az
expect "existing archive, n y: a new archive of the new item only" \
    'code 0 && [ "$(names "$w/notes.zip")" = "notes.txt " ]'
expect "existing archive, n y: nothing left beside it" 'only d notes.7z notes.txt notes.zip other.txt'
cp "$root/old.zip" "$w/notes.zip"
chmod 444 "$w/notes.zip"
list "$w/notes.txt"
run "y\ny\n" -az
expect "read-only archive, y: made writable and updated" \
    'code 0 && says "is read-only" && [ -w "$w/notes.zip" ] && [ "$(names "$w/notes.zip")" = "notes.txt other.txt " ]'
rm -f "$w/notes.zip"

# A JAR archive the list names as its target: made by the engine's JAR writer, then updated;
# unzip reads and tests both.
jar=$root/made.jar
printf '1\r\n%s\r\n%s\r\n' "$w/notes.txt" "$jar" > "$listfile"
chmod 600 "$listfile"
run "" -az
expect "-az to a new .jar: a JAR archive" 'code 0 && unzip -tq "$jar" >/dev/null && [ "$(names "$jar")" = "notes.txt " ]'
printf '1\r\n%s\r\n%s\r\n' "$w/other.txt" "$jar" > "$listfile"
chmod 600 "$listfile"
run "y\n" -az
expect "-az to an existing .jar, y: updated" \
    'code 0 && unzip -tq "$jar" >/dev/null && [ "$(names "$jar")" = "notes.txt other.txt " ]'
rm -f "$jar"

# E-mail: the archive is made in the outbox and handed to xdg-email.
mkdir -p "$root/bin"
cat > "$root/bin/xdg-email" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$@" > "$root/mail-args"
SCRIPT
chmod +x "$root/bin/xdg-email"
list "$w/notes.txt"
PATH=$root/bin:$PATH run "" -aze
outbox=$XDG_CACHE_HOME/kvzip/outbox
expect "-aze: the mail program got the outbox archive" \
    'code 0 && [ "$(tr "\n" " " < "$root/mail-args")" = "--subject notes.zip --attach $outbox/notes.zip " ]'
expect "-aze: the archive waits in the outbox" 'unzip -tq "$outbox/notes.zip" >/dev/null'
expect "-aze: nothing made beside the item" '[ ! -e "$w/notes.zip" ]'

# ---- extract switches --------------------------------------------------------------------
e=$root/e
mkdir -p "$e/zdata/sub" "$e/tdata"
echo "zip text" > "$e/zdata/z.txt"
head -c 20000 /dev/urandom > "$e/zdata/sub/z.bin"
echo "tar text" > "$e/tdata/t.txt"
(cd "$e" && zip -qr a.zip zdata && tar czf b.tar.gz tdata && zip -qP secret c.zip zdata/z.txt)
mv "$e/zdata" "$root/zdata.src"
mv "$e/tdata" "$root/tdata.src"
list "$e/a.zip" "$e/b.tar.gz"
run "" -eh
expect "-eh: a ZIP and a .tar.gz beside them" \
    'code 0 && cmp -s "$e/zdata/sub/z.bin" "$root/zdata.src/sub/z.bin" && cmp -s "$e/tdata/t.txt" "$root/tdata.src/t.txt"'
expect "-eh: no TAR left behind" '[ -z "$(find "$e" "$TMPDIR" -name "*.tar" 2>/dev/null)" ]'

# Again over what is there: the files are asked about (the end of input keeps them), the folders
# that are there already are not.
list "$e/a.zip" "$e/b.tar.gz"
run "" -eh
expect "-eh again: files asked about, folders not" \
    'says "Replace file: $e/zdata/" && ! says "Replace file: $e/zdata:" && ! says "Replace file: $e/zdata/sub:" && ! says "Replace file: $e/tdata:"'
expect "-eh again: the files kept" 'cmp -s "$e/zdata/sub/z.bin" "$root/zdata.src/sub/z.bin"'

touch "$e/a"
list "$e/a.zip"
run "" -es
expect "-es: a file of the subfolder's name gives (1)" \
    'code 0 && [ -f "$e/a" ] && [ -n "$(find "$e" -maxdepth 1 -type d -name "a*(1)")" ]'

list "$e/a.zip"
run "" -et "$root/out"
expect "-et DIR: into DIR" 'code 0 && cmp -s "$root/out/zdata/z.txt" "$root/zdata.src/z.txt"'

# What only a window shows is not loaded: Qt's media and PDF libraries come with the preview
# module, which a headless run never opens.
list "$e/a.zip"
err=$(cd "$w" && LD_DEBUG=files "$kvzip" -et "$root/out-libs" 2>&1 >/dev/null </dev/null)
rc=$?
err=$(grep -o 'file=[^ ]*' <<<"$err" | sort -u | tr '\n' ' ') # what the loader mapped
expect "-et DIR: no media or PDF library mapped" \
    'code 0 && says "file=libQt6Core.so" && ! grep -qE "file=[^ ]*(Qt6Multimedia|Qt6Pdf|kvpreview|pulse)" <<<"$err"'
# Nor is the window part: without a display the program runs on QtCore alone, and a command
# that needs a window says so without opening it.
expect "-et DIR: no GUI or widget library, no window part mapped" \
    '! grep -qE "file=[^ ]*(Qt6Gui|Qt6Widgets|kvwindow)" <<<"$err"'
list "$e/a.zip"
err=$(cd "$w" && LD_DEBUG=files "$kvzip" -a 2>&1 >/dev/null </dev/null)
rc=$?
expect "-a without a display: no window part mapped" \
    'code 2 && says "needs a display" && ! grep -qE "file=[^ ]*(Qt6Gui|Qt6Widgets|kvwindow)" <<<"$err"'
rm -f "$listfile"

# With a display the window part is opened from the program's folder: one that is missing or
# is no module ends the run with a message and exit code 2, before anything is done.
# The window part connects to the session bus, whose library keeps a block to the end.
printf 'leak:libdbus-1.so\n' >> "$root/lsan.supp"
list "$w/notes.txt"
err=$(cd "$w" && DISPLAY=:99 QT_QPA_PLATFORM=offscreen LD_DEBUG=files "$kvzip" -az 2>&1 >/dev/null </dev/null)
rc=$?
expect "-az with a display: made through the window part" \
    'code 0 && unzip -tq "$w/notes.zip" >/dev/null && grep -q "file=[^ ]*libkvwindow.so" <<<"$err"'
rm -f "$w/notes.zip" "$listfile"
mkdir -p "$root/lone"
cp "$kvzip" "$root/lone/kvzip"
for module in missing broken; do
    [ $module = broken ] && printf 'not a module' > "$root/lone/libkvwindow.so"
    err=$(cd "$w" && DISPLAY=:99 "$root/lone/kvzip" "$e/a.zip" 2>&1 >/dev/null </dev/null)
    rc=$?
    expect "a $module window part" 'code 2 && says "kvzip: error: The window part of the program cannot be loaded"'
done
rm -rf "$root/lone"

printf 'PK\003\004 this is no archive' > "$e/bad.zip"
list "$e/bad.zip"
run "" -eh
expect "-eh: a corrupt ZIP fails" 'code 1'

rm -rf "$root/pw" && mkdir "$root/pw" && cp "$e/c.zip" "$root/pw/"
list "$root/pw/c.zip"
run "wrong\n" -eh
expect "-eh: a wrong password fails and writes nothing" 'code 1 && says "password is incorrect" && [ ! -e "$root/pw/zdata/z.txt" ]'

# ---- names that are not UTF-8 ------------------------------------------------------------
# A folder from an old disk holds a Latin-1 name (caf\xe9). 7z and TAR store it as the 7-Zip
# library maps such bytes and give the same bytes back, to kvzip and to 7z alike; ZIP keeps
# names as UTF-8 or code-page text, so there the file is refused by name and the run fails.
n=$root/n
latin=$(printf 'caf\xe9')
mkdir -p "$n/old"
echo "from an old disk" > "$n/old/$latin"
echo "plain" > "$n/old/plain.txt"
for row in "-asz old.7z kept" "-az old.zip refused" "-at old.tar kept" "-atg old.tar.gz kept"; do
    read -r switch made how <<<"$row"
    rm -rf "$n/$made" "$n/back" "$n/peer"
    list "$n/old"
    err=$(cd "$n" && "$kvzip" "$switch" </dev/null 2>&1 >/dev/null)
    rc=$?
    if [ "$how" = refused ]; then
        expect "$switch of a Latin-1 name: refused by name, the run fails" \
            'code 1 && grep -q "^kvzip: error: .*caf" <<<"$err"'
        continue
    fi
    expect "$switch of a Latin-1 name: stored" 'code 0'
    list "$n/$made"
    run "" -et "$n/back"
    expect "$switch of a Latin-1 name: the same bytes come back through -et" \
        'code 0 && cmp -s "$n/back/old/$latin" "$n/old/$latin" && cmp -s "$n/back/old/plain.txt" "$n/old/plain.txt"'
done
expect "-asz of a Latin-1 name: 7z gives the same bytes back" \
    '(mkdir -p "$n/peer" && cd "$n/peer" && 7z x -bd "$n/old.7z" >/dev/null) && cmp -s "$n/peer/old/$latin" "$n/old/$latin"'
(cd "$n" && 7z a -bd theirs.7z old >/dev/null)
rm -rf "$n/back"
list "$n/theirs.7z"
run "" -et "$n/back"
expect "a Latin-1 name stored by 7z: the same bytes come back through -et" \
    'code 0 && cmp -s "$n/back/old/$latin" "$n/old/$latin"'

exit $failed
