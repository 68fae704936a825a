#!/usr/bin/env bash
# A real Thunar on a private X server and session bus asks its extensions for the context menu
# of a file: started on FILE (which it selects), sent Shift+F10, it must ask once more. The
# extension's host is a stand-in that adds one line to RECORD for every request.
#
# Run under: xvfb-run -a dbus-run-session bash thunar-shift-f10.sh FILE RECORD
# Prints "asked before: N", then "asked after: M" and exits 0 when M > N.
set -u
file=$1
record=$2
count() { if [[ -f "$record" ]]; then wc -l < "$record"; else echo 0; fi; }
thunar "$file" > /dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
window=
for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --class Thunar 2>/dev/null | head -1)
    [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || { echo "no Thunar window"; exit 1; }
# The selection's own requests come first; wait until they stop.
before=-1
for _ in $(seq 50); do
    now=$(count)
    [[ "$now" == "$before" && "$now" != 0 ]] && break
    before=$now
    sleep 0.2
done
echo "asked before: $before"
xdotool windowfocus "$window" 2>/dev/null
xdotool key --window "$window" shift+F10
after=$before
for _ in $(seq 50); do
    after=$(count)
    ((after > before)) && break
    sleep 0.1
done
echo "asked after: $after"
((after > before))
