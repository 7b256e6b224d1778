#!/bin/sh
# Runs a command against a private PipeWire (with WirePlumber and its PulseAudio server,
# pipewire-pulse) whose only sink writes every frame it plays into a FIFO, optionally
# recording them. The twin of pulse-null-sink.sh, with the same interface:
#
#   tests/support/pipewire-null-sink.sh [--record FILE] [--] COMMAND [ARG...]
#
# PipeWire runs headless from a fresh temporary directory (its own runtime, home and
# configuration folders), without systemd or D-Bus, also as root, at 44100 Hz (or at
# PIPEWIRE_NULL_SINK_RATE: then the graph resamples a 44100 Hz stream). COMMAND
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

. "$(dirname "$0")/sink-fifo.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/pipewire-null-sink.XXXXXX") || exit 125
daemons=""
stop_server() {
    # The pulse server first, so that its clients see the end at once.
    for pid in $daemons; do kill -TERM "$pid" 2>/dev/null; done
    for pid in $daemons; do wait "$pid" 2>/dev/null; done
    daemons=""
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
# Its own daemon, even inside another test bed that points clients elsewhere.
unset PIPEWIRE_REMOTE

rate=${PIPEWIRE_NULL_SINK_RATE:-44100}
cat >"$dir/config/pipewire/pipewire.conf.d/keysynth.conf" <<CONF
context.properties = {
    default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]
    vm.overrides = { }
}
context.modules = [
    { name = libpipewire-module-pipe-tunnel
      args = {
          tunnel.mode = sink
          pipe.filename = "$dir/sink.fifo"
          audio.format = S16LE
          audio.rate = $rate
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
    wait_for 0.02 "pipewire does not answer" test -S "$dir/runtime/pipewire-0"
    wireplumber >>"$dir/wireplumber.log" 2>&1 </dev/null &
    daemons="$! $daemons"
    pipewire-pulse >>"$dir/pipewire-pulse.log" 2>&1 </dev/null &
    daemons="$! $daemons"
    export SOUND_SERVER_PID=$!
    wait_for 0.05 "pipewire-pulse does not answer with the sink" sink_answers
}

sink_answers() {
    pactl info 2>/dev/null | grep -q "Default Sink: keysynth_null"
}

start_recorder
start_server
sleep 0.1
run_command "$@"
exit $status
