#!/bin/sh
# Runs a command against a private PipeWire (with WirePlumber and its PulseAudio server,
# pipewire-pulse) whose only sink writes every frame it plays into a FIFO, optionally
# recording them. The twin of pulse-null-sink.sh, with the same interface:
#
#   tests/support/pipewire-null-sink.sh [--record FILE] [--] COMMAND [ARG...]
#
# PipeWire runs headless from a fresh temporary directory (its own runtime, home and
# configuration folders), without systemd or D-Bus, also as root, at 44100 Hz. COMMAND
# runs with PULSE_SERVER (pipewire-pulse's socket; ALSA's "pulse" PCM and libpulse
# clients use it), PULSE_SINK, PULSE_CLIENTCONFIG and SOUND_SERVER_PID (pipewire-pulse)
# set. The sink is PipeWire's pipe tunnel: its real-time thread writes each quantum into
# the FIFO, which fifo-record.py reads into FILE through a 1 MiB pipe. The graph runs
# on PipeWire's timer driver, at the system clock; the sink sleeps while nothing plays,
# so FILE holds what played while a stream was connected.
#
# On SIGUSR1 the sound server (all three daemons) is stopped and, 0.5 s later, started
# again: a test of a lost and found server. The recording then goes on in FILE after
# the frames of the first run, and FILE.restarts gets the byte offset of each restart.
#
# Exit status: COMMAND's, or 125 when the server cannot be started (its logs are then
# printed on stderr).
set -u

record=""
while [ $# -gt 0 ]; do
    case "$1" in
    --record) record="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "usage: $0 [--record FILE] [--] COMMAND [ARG...]" >&2
    exit 2
fi

support=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/pipewire-null-sink.XXXXXX") || exit 125
daemons=""
recorder=""
stop_server() {
    # The pulse server first, so that its clients see the end at once.
    for pid in $daemons; do kill -TERM "$pid" 2>/dev/null; done
    for pid in $daemons; do wait "$pid" 2>/dev/null; done
    daemons=""
}
# Has the recorder copy everything written so far; "mark" also notes the length.
drain_recorder() {
    [ -n "$recorder" ] || return 0
    marks=$(cat "$record.restarts" 2>/dev/null | wc -l)
    if [ "$1" = end ]; then
        kill -TERM "$recorder" 2>/dev/null && wait "$recorder" 2>/dev/null
        recorder=""
        return 0
    fi
    [ -n "$record" ] || return 0
    kill -USR1 "$recorder" 2>/dev/null
    until [ "$(cat "$record.restarts" 2>/dev/null | wc -l)" -gt "$marks" ]; do sleep 0.01; done
}
cleanup() {
    stop_server
    drain_recorder end
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

give_up() {
    echo "pipewire-null-sink: $1" >&2
    tail -n 30 "$dir"/*.log >&2 2>/dev/null
    exit 125
}

mkdir -p "$dir/runtime" "$dir/home" "$dir/config/pipewire/pipewire.conf.d" \
    "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
chmod 700 "$dir/runtime"
export XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime" HOME="$dir/home"
export XDG_CONFIG_HOME="$dir/config"
export DISABLE_RTKIT=1 PIPEWIRE_LOG_SYSTEMD=false
unset DBUS_SESSION_BUS_ADDRESS

cat >"$dir/config/pipewire/pipewire.conf.d/keysynth.conf" <<CONF
context.properties = {
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
    vm.overrides = { }
}
context.modules = [
    { name = libpipewire-module-pipe-tunnel
      args = {
          tunnel.mode = sink
          pipe.filename = "$dir/sink.fifo"
          audio.format = S16LE
          audio.rate = 44100
          audio.channels = 2
          audio.position = [ FL FR ]
          node.name = keysynth_null
          node.description = "keysynth test sink"
      }
    }
]
CONF
# No D-Bus here: no device reservation, portal, cameras or Bluetooth.
cat >"$dir/config/wireplumber/main.lua.d/51-keysynth.lua" <<'CONF'
alsa_monitor.properties["alsa.reserve"] = false
alsa_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
CONF
cat >"$dir/config/wireplumber/bluetooth.lua.d/51-keysynth.lua" <<'CONF'
bluez_monitor.enabled = false
CONF
printf 'autospawn = no\n' >"$dir/client.conf"
export PULSE_SERVER="unix:$dir/runtime/pulse/native"
export PULSE_SINK=keysynth_null
export PULSE_CLIENTCONFIG="$dir/client.conf"
export PULSE_COOKIE="$dir/cookie"

start_server() {
    pipewire >>"$dir/pipewire.log" 2>&1 </dev/null &
    daemons="$!"
    tries=0
    until [ -S "$dir/runtime/pipewire-0" ]; do
        tries=$((tries + 1))
        [ $tries -gt 200 ] && give_up "pipewire does not answer"
        sleep 0.02
    done
    wireplumber >>"$dir/wireplumber.log" 2>&1 </dev/null &
    daemons="$! $daemons"
    pipewire-pulse >>"$dir/pipewire-pulse.log" 2>&1 </dev/null &
    daemons="$! $daemons"
    export SOUND_SERVER_PID=$!
    tries=0
    until pactl info 2>/dev/null | grep -q "Default Sink: keysynth_null"; do
        tries=$((tries + 1))
        [ $tries -gt 200 ] && give_up "pipewire-pulse does not answer with the sink"
        sleep 0.05
    done
}
restart_server() {
    stop_server
    drain_recorder mark
    sleep 0.5
    start_server
}

# The sink writes into a FIFO that the recorder holds open for the whole run, so that
# the pipe is large before the first frame and lives across a restart of the server.
mkfifo "$dir/sink.fifo"
if [ -n "$record" ]; then
    rm -f "$record" "$record.restarts"
    python3 "$support/fifo-record.py" "$dir/sink.fifo" "$record" &
    recorder=$!
    until [ -e "$record" ]; do sleep 0.01; done # ready, with its large pipe
else
    cat "$dir/sink.fifo" >/dev/null &
    recorder=$!
fi
start_server
sleep 0.1

trap restart_server USR1
# In the background, so that the trap runs while it plays; stdin stays the caller's.
"$@" <&0 &
command=$!
while :; do
    wait "$command"
    status=$?
    kill -0 "$command" 2>/dev/null || break
done
trap - USR1

# Let the sink's last quantum reach the FIFO, then end the server and copy the rest.
sleep 0.3
stop_server
drain_recorder end
exit $status
