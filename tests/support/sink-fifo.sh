# The part that pulse-null-sink.sh and pipewire-null-sink.sh share, sourced by both: the
# arguments, the recorder that holds the sink's FIFO, the wait for a daemon to answer, the
# restart on SIGUSR1 and the run of COMMAND. The sourcing script sets `dir` and defines
# start_server, stop_server and give_up; then it calls start_recorder, start_server and
# run_command "$@".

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
recorder=""
status=0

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

# The sink writes into a FIFO that the recorder holds open for the whole run, so that
# the pipe is large before the first frame and lives across a restart of the server.
start_recorder() {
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
}

# Runs COMMAND every INTERVAL seconds until it succeeds; gives up with MESSAGE after 200
# tries.
wait_for() {
    interval=$1
    message=$2
    shift 2
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -gt 200 ] && give_up "$message"
        sleep "$interval"
    done
}

restart_server() {
    stop_server
    drain_recorder mark
    sleep 0.5
    start_server
}

# Runs COMMAND and leaves its exit status in `status`; then lets the sink's last block
# reach the FIFO, ends the server and copies the rest.
run_command() {
    trap restart_server USR1
    # In the background, so that the trap runs while it plays; stdin stays the caller's.
    "$@" <&0 &
    command=$!
    while :; do
        wait "$command"
        status=$?
        kill -0 "$command" 2>/dev/null || break
    done
    # A wait cut short by the restart's trap gives the trap's status even where the
    # command ended meanwhile: its own status is still there to be had, once.
    wait "$command" 2>/dev/null
    final=$?
    [ $final -eq 127 ] || status=$final
    trap - USR1
    sleep 0.3
    stop_server
    drain_recorder end
}
