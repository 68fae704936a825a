# Sourced by the end-to-end scripts that run the real kvzip without a display: a private home for
# the run under $root (removed at exit) with its own XDG folders, registry and temporary folder,
# no display, and the leak checker's suppressions; then the helpers the scripts share (a script
# may define its own after sourcing this file). A script sets $rc and $err in its own run().
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_CACHE_HOME=$root/cache XDG_CONFIG_HOME=$root/config \
    XDG_DATA_HOME=$root/data TMPDIR=$root/tmp KVZIP_REGISTRY_DIR=$root/registry
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The font library keeps its caches for the life of the process.
printf 'leak:libfontconfig.so\n' > "$root/lsan.supp"
export LSAN_OPTIONS=suppressions=$root/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
listfile=$XDG_RUNTIME_DIR/kvzip/czip.dat
failed=0

# list ITEM... : the selection list as the extension writes it (count, items, CR LF).
list() {
    mkdir -p -m 700 "$XDG_RUNTIME_DIR/kvzip"
    { printf '%s\r\n' "$#"; [ $# -gt 0 ] && printf '%s\r\n' "$@"; } > "$listfile"
    chmod 600 "$listfile"
}
# expect NAME CONDITION : prints ok or FAILED for one row; a failed row fails the script.
expect() {
    local name=$1
    if eval "$2"; then
        echo "ok: $name"
    else
        echo "FAILED: $name (exit $rc)"
        printf '  stderr: %s\n' "$err"
        failed=1
    fi
}
says() { grep -qF -- "$1" <<<"$err"; }
code() { [ "$rc" -eq "$1" ]; }
