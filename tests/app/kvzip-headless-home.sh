# Sourced by the end-to-end scripts that run the real kvzip without a display: a private home for
# the run under $root (removed at exit) with its own XDG folders, registry and temporary folder,
# no display, and the leak checker's suppressions.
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
