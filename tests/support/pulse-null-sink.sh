#!/bin/sh
# Runs a command against a private PulseAudio daemon whose only sink writes every frame
# it plays into a FIFO, optionally recording them.
#
#   tests/support/pulse-null-sink.sh [--record FILE] [--] COMMAND [ARG...]
#
# The daemon runs from a fresh temporary directory (its own XDG_RUNTIME_DIR,
# PULSE_RUNTIME_PATH and HOME), leaves no state behind and also works as root. Any
# number of these can run at once. COMMAND runs with:
#   PULSE_SERVER        the daemon's socket. libpulse clients use it, and so do ALSA's
#                       "default" and "pulse" PCMs (libasound2-plugins maps "default"
#                       to PulseAudio whenever the server answers), so an ALSA program
#                       plays into the null sink unchanged.
#   PULSE_SINK          the sink's name (44100 Hz, s16le, stereo), timed by the system
#                       clock as a sound card is by its own
#   PULSE_MONITOR       its monitor source
#   SOUND_SERVER_PID    the daemon's process
#   PULSE_CLIENTCONFIG, PULSE_COOKIE  private client settings: no autospawn, no cookie
#                       written to the real HOME
#   PIPEWIRE_REMOTE     a socket that does not exist: no PipeWire daemon is reached
# With --record, FILE receives raw 16-bit signed little-endian stereo frames at 44100 Hz:
# what the sink played from before COMMAND starts until a moment after it ends, written
# by the daemon's own real-time thread and read through a 1 MiB pipe, so that nothing
# is lost on the way even on a busy machine. FILE is complete when this script returns.
# It begins with silence and runs on without a break at the sink's clock; the sink
# passes samples through unchanged (no volume, no resampling; besides COMMAND's sound it
# mixes in only zeros), so FILE holds the very frames that were played. A frame the
# recorder lost is said on stderr and gives exit status 124.
#
# On SIGUSR1 the daemon is stopped and, 0.5 s later, started again: a test of a lost and
# found server. The recording then goes on in FILE after the frames of the first run,
# and FILE.restarts gets the byte offset of each restart.
#
# Exit status: COMMAND's; 124 when the recording lost frames; 125 when the daemon cannot
# be started (the daemon's log is then printed on stderr).
set -u

. "$(dirname "$0")/sink-fifo.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/pulse-null-sink.XXXXXX") || exit 125
daemon=""
stop_server() {
    [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    daemon=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM

give_up() {
    echo "pulse-null-sink: $1" >&2
    cat "$dir/daemon.log" >&2 2>/dev/null
    exit 125
}

mkdir -p "$dir/runtime" "$dir/home"
printf 'autospawn = no\n' >"$dir/client.conf"
sink=keysynth_null
export PULSE_SERVER="unix:$dir/runtime/native"
export PULSE_SINK=$sink
export PULSE_MONITOR=$sink.monitor
export PULSE_CLIENTCONFIG="$dir/client.conf"
export PULSE_COOKIE="$dir/cookie"
# Out of reach of a PipeWire daemon of the machine's own, which a client would try first.
export PIPEWIRE_REMOTE="$dir/no-pipewire"

start_server() {
    # -n: no default script, only the modules named here.
    XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" HOME="$dir/home" \
        XDG_CONFIG_HOME="$dir/home" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --system=no --log-target=stderr --log-level=debug \
        --load="module-pipe-sink sink_name=$sink file=$dir/sink.fifo rate=44100 format=s16le channels=2 use_system_clock_for_timing=yes" \
        --load="module-native-protocol-unix socket=$dir/runtime/native auth-anonymous=1" \
        >>"$dir/daemon.log" 2>&1 </dev/null &
    daemon=$!
    export SOUND_SERVER_PID=$daemon
    wait_for 0.05 "pulseaudio does not answer" answers
}

answers() {
    kill -0 "$daemon" 2>/dev/null || give_up "pulseaudio exited"
    pactl info >/dev/null 2>&1
}

start_recorder
start_server
sleep 0.1
run_command "$@"
if [ -n "$record" ] && grep -q "Pipe-sink .* dropped" "$dir/daemon.log"; then
    echo "pulse-null-sink: the recording lost frames: $(grep "Pipe-sink .* dropped" "$dir/daemon.log" | head -3)" >&2
    [ $status -eq 0 ] && status=124
fi
exit $status
