#!/usr/bin/env bash
# A private desktop for the tests: Xvfb with a small window manager, and a D-Bus session bus.
#   eval "$(tests/harness/desktop-session.sh start STATE_DIR)"   exports DISPLAY and the bus address
#   tests/harness/desktop-session.sh stop STATE_DIR               ends what start started, by pid
set -euo pipefail
command=${1:?start or stop}
state=${2:?state folder}
mkdir -p "$state"

case "$command" in
  start)
    exec 3> "$state/display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
    echo $! > "$state/xvfb.pid"
    exec 3>&-
    # The number and its newline come in two writes: wait for the whole line.
    for _ in $(seq 100); do [ "$(wc -l <"$state/display")" -ge 1 ] && break; sleep 0.1; done
    display=":$(head -n1 "$state/display")"
    [ "$display" != ":" ] || { echo "Xvfb did not start" >&2; exit 1; }
    DISPLAY=$display openbox >"$state/openbox.log" 2>&1 &
    echo $! > "$state/openbox.pid"
    address=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=4 4>"$state/dbus.pid")
    echo "export DISPLAY=$display"
    echo "export DBUS_SESSION_BUS_ADDRESS='$address'"
    ;;
  stop)
    for name in openbox xvfb dbus; do
      if [ -s "$state/$name.pid" ]; then
        kill "$(cat "$state/$name.pid")" 2>/dev/null || true
        rm -f "$state/$name.pid"
      fi
    done
    ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
