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

dir=$(mktemp -d "${TMPDIR:-/tmp}/pulse-null-sink.XXXXXX") || exit 125
daemon=""
recorder=""
stop_daemon() {
    [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    daemon=""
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
    stop_daemon
    drain_recorder end
    rm -rf "$dir"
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

start_daemon() {
    # -n: no default script, only the modules named here.
    XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" HOME="$dir/home" \
        XDG_CONFIG_HOME="$dir/home" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --system=no --log-target=stderr --log-level=debug \
        --load="module-pipe-sink sink_name=$sink file=$dir/sink.fifo rate=44100 format=s16le channels=2 use_system_clock_for_timing=yes" \
        --load="module-native-protocol-unix socket=$dir/runtime/native auth-anonymous=1" \
        >>"$dir/daemon.log" 2>&1 </dev/null &
    daemon=$!
    export SOUND_SERVER_PID=$daemon
    tries=0
    until pactl info >/dev/null 2>&1; do
        kill -0 "$daemon" 2>/dev/null || give_up "pulseaudio exited"
        tries=$((tries + 1))
        [ $tries -gt 200 ] && give_up "pulseaudio does not answer"
        sleep 0.05
    done
}
restart_daemon() {
    stop_daemon
    drain_recorder mark
    sleep 0.5
    start_daemon
}

# The sink writes into a FIFO that the recorder holds open for the whole run, so that
# the pipe is large before the first frame and lives across a restart of the daemon.
mkfifo "$dir/sink.fifo"
if [ -n "$record" ]; then
    rm -f "$record" "$record.restarts"
    python3 "$(dirname "$0")/fifo-record.py" "$dir/sink.fifo" "$record" &
    recorder=$!
    until [ -e "$record" ]; do sleep 0.01; done # ready, with its large pipe
else
    cat "$dir/sink.fifo" >/dev/null &
    recorder=$!
fi
start_daemon
sleep 0.1

trap restart_daemon USR1
# In the background, so that the trap runs while it plays; stdin stays the caller's.
"$@" <&0 &
command=$!
while :; do
    wait "$command"
    status=$?
    kill -0 "$command" 2>/dev/null || break
done
trap - USR1

# Let the sink's last block reach the FIFO, then end the daemon and copy the rest.
sleep 0.3
stop_daemon
drain_recorder end
if [ -n "$record" ] && grep -q "Pipe-sink .* dropped" "$dir/daemon.log"; then
    echo "pulse-null-sink: the recording lost frames: $(grep "Pipe-sink .* dropped" "$dir/daemon.log" | head -3)" >&2
    [ $status -eq 0 ] && status=124
fi
exit $status
