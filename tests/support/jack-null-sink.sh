#!/bin/sh
# Runs a command against a private JACK server on the dummy driver, with a recorder client
# that writes what the program plays into a FIFO, optionally recording it. The twin of
# pulse-null-sink.sh, with the same interface:
#
#   tests/support/jack-null-sink.sh [--record FILE] [--] COMMAND [ARG...]
#
# jackd runs from a fresh temporary directory under a name of its own, real-time where it
# may (as root), at JACK_NULL_SINK_RATE Hz (44100) with periods of JACK_NULL_SINK_PERIOD
# frames (128), timed by the system clock. Its sockets live in /dev/shm, named after the
# server, so any number of these can run at once. Its playback ports are system:playback_1
# and system:playback_2. COMMAND runs with:
#   JACK_DEFAULT_SERVER  the server's name: a JACK client reaches this server only
#   JACK_NO_START_SERVER=1  and never starts one of its own
#   SOUND_SERVER_PID     jackd's process
#   HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME  private folders
#   PULSE_SERVER, PIPEWIRE_REMOTE  sockets that do not exist (PULSE_CLIENTCONFIG: no
#                        autospawn), so that no other sound server is reached; a bed
#                        nested inside this one sets its own.
# The recorder is jack_fifo_sink, found at JACK_FIFO_SINK (else in build/): the client
# keysynth_recorder, whose inputs follow the ports keysynth:left and keysynth:right
# whenever they appear. With --record, FILE receives raw 16-bit signed little-endian
# stereo frames at the server's rate: every cycle from before COMMAND starts until a
# moment after it ends, read through a 1 MiB pipe. A float x is recorded as
# lrintf(x * 32768) clamped, so samples of int16 / 32768.0f come out bit-exact. Frames
# are silence until both ports are connected; JACK connects a client's ports only once it
# is active, so its first three periods or so are not recorded. A frame the recorder lost
# is said on stderr and gives exit status 124.
#
# On SIGUSR1 the server is stopped and, 0.5 s later, started again: a test of a lost and
# found server. The recording then goes on in FILE after the frames of the first run,
# and FILE.restarts gets the byte offset of each restart.
#
# Exit status: COMMAND's; 124 when the recording lost frames; 125 when the server cannot
# be started (its log is then printed on stderr).
set -u

. "$(dirname "$0")/sink-fifo.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/jack-null-sink.XXXXXX") || exit 125
# The pid alone could meet the sockets a killed bed left behind.
name="keysynth-test-$$-${dir##*.}"
server=""
sink=""
stop_server() {
    # A recorder that ended by itself has dropped what came after.
    if [ -n "$sink" ] && ! kill -0 "$sink" 2>/dev/null; then
        echo "jack_fifo_sink: dropped what came after it ended" >>"$dir/recorder.log"
    fi
    # The recorder first, so that it writes out all it holds while the server still runs.
    [ -n "$sink" ] && kill -TERM "$sink" 2>/dev/null && wait "$sink" 2>/dev/null
    sink=""
    [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
    server=""
    # What clients of a server that went away under them leave behind.
    rm -f /dev/shm/jack_sem.*_"$name"_*
}
trap cleanup EXIT
trap 'exit 130' INT TERM

give_up() {
    echo "jack-null-sink: $1" >&2
    tail -n 30 "$dir"/*.log >&2 2>/dev/null
    exit 125
}

sink_program=${JACK_FIFO_SINK:-$support/../../build/tests/platform/jack_fifo_sink}
[ -x "$sink_program" ] ||
    give_up "no recorder at $sink_program: build jack_fifo_sink, set JACK_FIFO_SINK"
rate=${JACK_NULL_SINK_RATE:-44100}
period=${JACK_NULL_SINK_PERIOD:-128}

mkdir -p "$dir/runtime" "$dir/home"
chmod 700 "$dir/runtime"
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home"
unset DBUS_SESSION_BUS_ADDRESS
export JACK_DEFAULT_SERVER="$name" JACK_NO_START_SERVER=1
printf 'autospawn = no\n' >"$dir/client.conf"
export PULSE_SERVER="unix:$dir/no-pulse"
export PULSE_CLIENTCONFIG="$dir/client.conf"
export PULSE_COOKIE="$dir/cookie"
export PIPEWIRE_REMOTE="$dir/no-pipewire"

# Real-time where this user may have it; else jackd and its clients would say on stderr
# that they cannot.
realtime=--no-realtime
chrt -f 1 true 2>/dev/null && realtime=--realtime

start_server() {
    (cd "$dir" && exec jackd "$realtime" -n "$name" -d dummy -r "$rate" -p "$period") \
        >>"$dir/jackd.log" 2>&1 </dev/null &
    server=$!
    export SOUND_SERVER_PID=$server
    wait_for 0.05 "jackd does not answer" has_port system:playback_2
    "$sink_program" "$dir/sink.fifo" >>"$dir/recorder.log" 2>&1 </dev/null &
    sink=$!
    wait_for 0.02 "the recorder does not start" has_port keysynth_recorder:right
}

has_port() {
    kill -0 "$server" 2>/dev/null || give_up "jackd exited"
    [ -z "$sink" ] || kill -0 "$sink" 2>/dev/null || give_up "the recorder exited"
    jack_lsp 2>/dev/null | grep -qx "$1"
}

start_recorder
# Without --record the FIFO's reader is a plain cat, which ends with the first recorder's
# end of file; held open here as well, the FIFO takes the recorder of a restarted server.
[ -n "$record" ] || exec 9<>"$dir/sink.fifo"
start_server
sleep 0.1
run_command "$@"
if [ -n "$record" ] && grep -q "dropped" "$dir/recorder.log"; then
    echo "jack-null-sink: the recording lost frames: $(grep dropped "$dir/recorder.log")" >&2
    [ $status -eq 0 ] && status=124
fi
exit $status
