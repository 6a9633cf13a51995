#!/usr/bin/env bash
# A private PulseAudio daemon for the tests labelled audio, run as a user session of its own
# under STATE_DIR/pulse (its own HOME, XDG folders, socket and cookie; no system configuration).
#   eval "$(bash pulseaudio.sh start STATE_DIR)"   exports what its clients need
#   bash pulseaudio.sh stop STATE_DIR               ends the daemon that start started, by pid
# Devices:
#   corvel_speakers  null sink, s16le 2ch 44100 Hz, the default sink
#   corvel_mic       virtual microphone: what is played to corvel_speakers, remapped from its
#                    monitor; the default source
#   corvel_silence   silent float32le 2ch 48000 Hz source, remapped from the monitor of the
#                    null sink corvel_quiet, to which nothing plays
set -euo pipefail
command=${1:?start or stop}
state=${2:?state folder}/pulse
mkdir -p "$state"

daemon_running() {
  [ -s "$state/pulseaudio.pid" ] && kill -0 "$(cat "$state/pulseaudio.pid")" 2>/dev/null
}

write_startup_script() {
  cat > "$state/default.pa" <<EOF
load-module module-native-protocol-unix socket=$state/native auth-cookie=$state/cookie
load-module module-null-sink sink_name=corvel_speakers format=s16le rate=44100 channels=2 sink_properties='device.description="Virtual Speakers"'
load-module module-remap-source source_name=corvel_mic master=corvel_speakers.monitor source_properties='device.description="Virtual Microphone"'
load-module module-null-sink sink_name=corvel_quiet format=float32le rate=48000 channels=2 sink_properties='device.description="Quiet Output"'
load-module module-remap-source source_name=corvel_silence master=corvel_quiet.monitor format=float32le rate=48000 channels=2 source_properties='device.description="Silent Source"'
set-default-sink corvel_speakers
set-default-source corvel_mic
EOF
}

case "$command" in
  start)
    if daemon_running; then
      echo "pulseaudio.sh: a daemon already runs for $state" >&2
      exit 1
    fi
    mkdir -p "$state/home" "$state/runtime" "$state/config" "$state/cache"
    chmod 700 "$state/runtime"
    head -c 256 /dev/urandom > "$state/cookie"
    printf 'autospawn = no\n' > "$state/client.conf"
    write_startup_script
    # Run as root here: a user-mode daemon only warns about that. Real-time scheduling and high
    # priority stay off, so the daemon never competes with the machine as root would let it.
    # Its output goes to files: an inherited standard output would hold the caller's $(...) open.
    env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
      HOME="$state/home" XDG_RUNTIME_DIR="$state/runtime" XDG_CONFIG_HOME="$state/config" \
      XDG_CACHE_HOME="$state/cache" PULSE_CLIENTCONFIG="$state/client.conf" \
      pulseaudio -n -F "$state/default.pa" --daemonize=no --system=no --use-pid-file=no \
        --exit-idle-time=-1 --disallow-exit --realtime=no --high-priority=no \
        --log-target="file:$state/pulseaudio.log" \
        </dev/null >"$state/pulseaudio.out" 2>&1 &
    echo $! > "$state/pulseaudio.pid"
    for _ in $(seq 100); do
      if PULSE_SERVER="unix:$state/native" PULSE_COOKIE="$state/cookie" \
         PULSE_CLIENTCONFIG="$state/client.conf" pactl info >/dev/null 2>&1; then
        echo "export PULSE_SERVER=unix:$state/native"
        echo "export PULSE_COOKIE=$state/cookie"
        echo "export PULSE_CLIENTCONFIG=$state/client.conf"
        exit 0
      fi
      daemon_running || break
      sleep 0.1
    done
    echo "pulseaudio.sh: the daemon did not answer; see $state/pulseaudio.log" >&2
    if daemon_running; then kill "$(cat "$state/pulseaudio.pid")"; fi
    rm -f "$state/pulseaudio.pid"
    exit 1
    ;;
  stop)
    if daemon_running; then
      pid=$(cat "$state/pulseaudio.pid")
      kill "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$state/pulseaudio.pid"
    ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
