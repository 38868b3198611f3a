#!/bin/sh
# tarnwall.sh: starts and stops the tarnwall daemon.
#   tarnwall.sh start [CONFIG]     (default CONFIG: /etc/tarnwall/tarnwall.conf; the exit
#                                   status is the daemon's start status: 0 serving, 1 or 255)
#   tarnwall.sh stop
#   tarnwall.sh status             (exit 0 running, 3 not running)
#   tarnwall.sh restart [CONFIG]
#   tarnwall.sh reload             (SIGHUP: the running daemon's configuration file is read
#                                   again by a new process that takes the listening sockets
#                                   over; exit 0 once the pid file names it, 1 when the daemon
#                                   kept its configuration, with the reason in its log)
# TARNWALL_PIDFILE names the pid file (default /var/run/tarnwall.pid); the daemon reads the
# same variable. TARNWALL_BIN names the binary (default: next to this script, then the
# release build of the source tree, then /usr/sbin/tarnwall, then the PATH).
set -u

PIDFILE=${TARNWALL_PIDFILE:-/var/run/tarnwall.pid}
export TARNWALL_PIDFILE="$PIDFILE"
DEFAULT_CONFIG=/etc/tarnwall/tarnwall.conf
STOP_WAIT=${TARNWALL_STOP_WAIT:-10} # seconds

find_binary() {
    if [ -n "${TARNWALL_BIN:-}" ]; then
        echo "$TARNWALL_BIN"
        return
    fi
    here=$(cd "$(dirname "$0")" && pwd)
    for b in "$here/tarnwall" "$here/build/release/tarnwall" /usr/sbin/tarnwall; do
        if [ -x "$b" ] && [ ! -d "$b" ]; then
            echo "$b"
            return
        fi
    done
    command -v tarnwall || true
}

# Prints the pid of the running daemon named by the pid file; fails when there is none.
# A pid that now belongs to another program counts as stale, so stop never signals it.
running_pid() {
    [ -f "$PIDFILE" ] || return 1
    pid=$(head -n 1 "$PIDFILE" 2>/dev/null)
    case "$pid" in
    '' | *[!0-9]*) return 1 ;;
    esac
    [ -d "/proc/$pid" ] || return 1
    if [ -r "/proc/$pid/comm" ]; then
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tarnwall ] || return 1
    fi
    echo "$pid"
}

remove_stale() {
    if [ -f "$PIDFILE" ] && ! running_pid >/dev/null; then
        echo "removing stale pid file $PIDFILE"
        rm -f "$PIDFILE"
    fi
}

# Waits up to $2 tenths of a second for process $1 to end; fails when it is still there.
wait_gone() {
    n=0
    while [ -d "/proc/$1" ]; do
        # A zombie has ended; its parent only has not collected it yet.
        state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
        [ "$state" = Z ] && return 0
        n=$((n + 1))
        [ "$n" -le "$2" ] || return 1
        sleep 0.1
    done
    return 0
}

do_start() {
    config=${1:-$DEFAULT_CONFIG}
    if pid=$(running_pid); then
        echo "tarnwall is already running (pid $pid)"
        return 1
    fi
    remove_stale
    bin=$(find_binary)
    if [ -z "$bin" ]; then
        echo "tarnwall.sh: cannot find the tarnwall binary (set TARNWALL_BIN)" >&2
        return 1
    fi
    # The binary returns once the daemon serves (its sockets bound, its log open), or with the
    # status of the failure, whose message it has written to stderr.
    "$bin" "$config" || return $?
    if pid=$(running_pid); then
        echo "tarnwall started (pid $pid)"
        return 0
    fi
    echo "tarnwall started, but its pid file $PIDFILE names no running tarnwall" >&2
    return 1
}

do_stop() {
    if ! pid=$(running_pid); then
        remove_stale
        echo "tarnwall is not running"
        return 0
    fi
    kill -TERM "$pid" || return 1
    if ! wait_gone "$pid" $((STOP_WAIT * 10)); then
        echo "tarnwall (pid $pid) did not stop within $STOP_WAIT seconds" >&2
        return 1
    fi
    # After its privilege drop the daemon may not be allowed to unlink in the pid directory.
    rm -f "$PIDFILE"
    echo "tarnwall stopped"
}

do_reload() {
    if ! pid=$(running_pid); then
        echo "tarnwall is not running" >&2
        return 3
    fi
    kill -HUP "$pid" || return 1
    # The new process, a child of the running one, names itself in the pid file once it
    # serves; a refused configuration ends it, and the running daemon stays (its log says why).
    n=0
    while [ "$n" -le $((STOP_WAIT * 10)) ]; do
        if new=$(running_pid) && [ "$new" != "$pid" ]; then
            echo "tarnwall reloaded (pid $new; pid $pid finishes its exchanges)"
            return 0
        fi
        children=$(cat /proc/"$pid"/task/*/children 2>/dev/null | tr -d ' ')
        if [ "$n" -ge 5 ] && [ -z "$children" ]; then
            echo "tarnwall (pid $pid) kept its configuration: the reload failed; see its log" >&2
            return 1
        fi
        n=$((n + 1))
        sleep 0.1
    done
    echo "tarnwall (pid $pid): no new process served within $STOP_WAIT seconds" >&2
    return 1
}

do_status() {
    if pid=$(running_pid); then
        echo "tarnwall is running (pid $pid)"
        return 0
    fi
    if [ -f "$PIDFILE" ]; then
        echo "tarnwall is not running (stale pid file $PIDFILE)"
    else
        echo "tarnwall is not running"
    fi
    return 3
}

case "${1:-}" in
start) do_start "${2:-}" ;;
stop) do_stop ;;
status) do_status ;;
restart) do_stop && do_start "${2:-}" ;;
reload) do_reload ;;
*)
    echo "Usage: $0 {start [CONFIG]|stop|status|restart [CONFIG]|reload}" >&2
    exit 1
    ;;
esac
