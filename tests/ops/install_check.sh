#!/usr/bin/env bash
# Checks what an operator gets. First a build installed into a temporary root: its file list,
# the manual pages, the systemd unit, and the installed binary started by the installed
# tarnwall.sh on the installed example configuration (ports moved to loopback, its user line
# kept) for one clean request and one attack. Then the Debian package: its files, dependencies
# and maintainer scripts; the package installed into a temporary root of its own (its files
# unpacked, its postinst run there); the shipped examples checked with -t; and the packaged
# service run with the configuration it ships, user line kept, ports moved: started by its
# unit's own commands (readiness on a notify socket of the check's own), one clean request,
# one attack, one reload by its ExecReload, one log rotation by the shipped logrotate file,
# then stopped. tarnwall.sh reloads the installed binary as well.
# Usage: tests/ops/install_check.sh BUILD_DIR PACKAGE_BUILD_DIR
# Runs as root (through sudo when started by another user): the shipped user line makes the
# daemon drop from root to www-data, and the postinst hands the log folder to that user.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=PATH "$0" "$@"
fi
build=$(realpath "$1")
pkgbuild=$(realpath "$2")
src=$(cd "$(dirname "$0")/../.." && pwd)

# systemd runs the packaged service where it is PID 1. Its unit has PrivateTmp and ProtectHome,
# so the service's files then live under /run, which the unit leaves visible.
if [ -d /run/systemd/system ]; then
    with_systemd=1
    work=$(mktemp -d /run/tarnwall-check.XXXXXX)
else
    with_systemd=0
    work=$(mktemp -d)
fi
chmod 0755 "$work" # the daemons' user (www-data) must reach its log folders below it
backend_pid=""
notify_pid=""
unit=""
cleanup() {
    [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
    [ -n "$notify_pid" ] && kill "$notify_pid" 2>/dev/null || true
    if [ -n "$unit" ]; then
        systemctl stop "$unit" 2>/dev/null || true
        rm -f "/run/systemd/system/$unit.service"
        systemctl daemon-reload || true
    fi
    for f in "$work/tarnwall.pid" "$work/run/tarnwall.pid"; do
        if [ -f "$f" ]; then
            kill "$(cat "$f")" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "install check: $*" >&2
    exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to 5 s until grep finds $1 in file $2.
wait_for_text() {
    for _ in $(seq 50); do
        grep -qF -- "$1" "$2" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

echo "-- install into a temporary root"
DESTDIR="$work/root" cmake --install "$build" >/dev/null
prefix=$(grep -m1 '^CMAKE_INSTALL_PREFIX:' "$build/CMakeCache.txt" | cut -d= -f2)
root="$work/root$prefix"
etc="$work/root$( [ "$prefix" = /usr ] && echo /etc || echo "$prefix/etc")"
expected=(
    "$root/sbin/tarnwall" "$root/sbin/tarnwall.sh" "$root/lib/systemd/system/tarnwall.service"
    "$root/share/man/man8/tarnwall.8" "$root/share/man/man5/tarnwall.conf.5"
    "$root/share/tarnwall/firewall.htm" "$root/share/tarnwall/error.html"
    "$root/share/doc/tarnwall/examples/webservers.conf" "$root/share/doc/tarnwall/examples/direct.conf"
    "$etc/tarnwall/tarnwall.conf" "$etc/logrotate.d/tarnwall"
)
for f in "${expected[@]}"; do
    [ -f "$f" ] || fail "missing $f"
done
[ -x "$root/sbin/tarnwall" ] || fail "tarnwall is not executable"
count=$(find "$work/root" -type f | wc -l)
[ "$count" -eq "${#expected[@]}" ] || fail "expected ${#expected[@]} files, found $count: $(find "$work/root" -type f)"

echo "-- an existing configuration is kept"
cp "$etc/tarnwall/tarnwall.conf" "$work/shipped.conf"
echo "# mine" >"$etc/tarnwall/tarnwall.conf"
DESTDIR="$work/root" cmake --install "$build" >/dev/null
[ "$(cat "$etc/tarnwall/tarnwall.conf")" = "# mine" ] || fail "the configuration was overwritten"

echo "-- manual pages"
if command -v mandoc >/dev/null; then
    mandoc -T lint -W warning "$root/share/man/man8/tarnwall.8" "$root/share/man/man5/tarnwall.conf.5"
else
    groff -ww -man -Tutf8 "$root/share/man/man8/tarnwall.8" "$root/share/man/man5/tarnwall.conf.5" >/dev/null
fi

echo "-- systemd unit"
if command -v systemd-analyze >/dev/null; then
    sed "s|/usr/sbin/tarnwall|$root/sbin/tarnwall|" "$root/lib/systemd/system/tarnwall.service" \
        >"$work/tarnwall.service"
    MANPATH="$root/share/man" systemd-analyze verify "$work/tarnwall.service"
else
    echo "systemd-analyze not found: unit not verified"
fi

echo "-- the installed binary and tarnwall.sh on the installed example configuration"
port=$(free_port)
bport=$(free_port)
mkdir -p "$work/www"
echo "hello from the back end" >"$work/www/index.html"
python3 -m http.server "$bport" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
backend_pid=$!
install -d -o www-data -g adm -m 2750 "$work/log" # as the package's postinst makes its folder
sed -e "s|^listen .*|listen 127.0.0.1 $port|" -e "s|^webserver .*|webserver 127.0.0.1 $bport|" \
    -e "s|^attacklog .*|attacklog $work/log/attack.log|" \
    -e "s|^errorpage .*|errorpage $root/share/tarnwall/error.html|" \
    "$root/share/doc/tarnwall/examples/webservers.conf" >"$work/tarnwall.conf"
grep -q '^user www-data$' "$work/tarnwall.conf" || fail "the example lost its user line"
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$bport/" && break
    sleep 0.1
done
export TARNWALL_PIDFILE="$work/tarnwall.pid" TARNWALL_BIN="$root/sbin/tarnwall"
# The start returns once the daemon serves, so the requests need no wait.
"$root/sbin/tarnwall.sh" start "$work/tarnwall.conf" >/dev/null || fail "tarnwall.sh start failed: $?"
clean=$(curl -s -m 5 "http://127.0.0.1:$port/")
[ "$clean" = "hello from the back end" ] || fail "clean request got: $clean"
attack=$(curl -s -m 5 -i "http://127.0.0.1:$port/?id=1'%20or%201=1--")
echo "$attack" | head -n1 | grep -q "302" || fail "attack got: $attack"
wait_for_text "GET SQL Attack:" "$work/log/attack.log" || fail "no attack record"
[ "$(stat -c %U "$work/log/attack.log")" = www-data ] || fail "the log is not www-data's"
# A reload as www-data: the new process takes the sockets over and names itself in root's pid file.
before=$(head -n 1 "$work/tarnwall.pid")
"$root/sbin/tarnwall.sh" reload >/dev/null || fail "tarnwall.sh reload failed: $?"
after=$(head -n 1 "$work/tarnwall.pid")
[ "$after" != "$before" ] || fail "the pid file still names $before after the reload"
[ "$(stat -c %U "/proc/$after")" = www-data ] || fail "the reloaded daemon runs as $(stat -c %U "/proc/$after")"
clean=$(curl -s -m 5 "http://127.0.0.1:$port/")
[ "$clean" = "hello from the back end" ] || fail "clean request after the reload got: $clean"
echo "no_such_directive 1" >>"$work/tarnwall.conf"
if "$root/sbin/tarnwall.sh" reload >/dev/null 2>&1; then fail "a bad configuration was reloaded"; fi
wait_for_text "invalid directive no_such_directive" "$work/log/attack.log" || fail "the refused reload is not in the log"
[ "$(head -n 1 "$work/tarnwall.pid")" = "$after" ] || fail "a refused reload changed the pid file"
"$root/sbin/tarnwall.sh" stop >/dev/null
[ ! -f "$work/tarnwall.pid" ] || fail "pid file left after stop"
unset TARNWALL_PIDFILE TARNWALL_BIN

echo "-- Debian package"
(cd "$pkgbuild" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/tarnwall_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
want=$(printf '%s\n' ./etc/logrotate.d/tarnwall ./etc/tarnwall/tarnwall.conf \
    ./usr/lib/systemd/system/tarnwall.service ./usr/sbin/tarnwall ./usr/sbin/tarnwall.sh \
    ./usr/share/doc/tarnwall/examples/direct.conf ./usr/share/doc/tarnwall/examples/webservers.conf \
    ./usr/share/man/man5/tarnwall.conf.5 ./usr/share/man/man8/tarnwall.8 \
    ./usr/share/tarnwall/error.html ./usr/share/tarnwall/firewall.htm | sort)
[ "$files" = "$want" ] || fail "package files differ: $files"
dpkg-deb -f "$deb" Depends | grep -q 'libpcre2-8-0' || fail "package does not depend on libpcre2-8-0"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -q '^/etc/tarnwall/tarnwall.conf$' ||
    fail "the configuration is not a conffile"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no executable $script"
done

echo "-- the package installed into a temporary root"
# Its files unpacked and its postinst run with DPKG_ROOT, as dpkg runs maintainer scripts for
# another root; nothing outside $work changes.
pkgroot="$work/pkgroot"
mkdir "$pkgroot"
chmod 0755 "$pkgroot"
dpkg-deb -x "$deb" "$pkgroot"
cmp -s "$pkgroot/etc/tarnwall/tarnwall.conf" "$work/shipped.conf" || fail "the package ships another configuration"
DPKG_ROOT="$pkgroot" "$work/control/postinst" configure
logdir="$pkgroot/var/log/tarnwall"
[ "$(stat -c %U:%G:%a "$logdir")" = www-data:adm:2750 ] ||
    fail "postinst made the log folder $(stat -c %U:%G:%a "$logdir"), not www-data:adm:2750"
# An upgrade from the unit that made the folder root's repairs it.
chown root:root "$logdir"
chmod 0750 "$logdir"
DPKG_ROOT="$pkgroot" "$work/control/postinst" configure
[ "$(stat -c %U:%G:%a "$logdir")" = www-data:adm:2750 ] || fail "postinst left a root-owned log folder"

# Paths of the package's files inside the temporary root; the pid file goes to $work/run.
mkdir -p "$work/run"
reroot() {
    sed -e "s|/usr/sbin/|$pkgroot/usr/sbin/|g" -e "s|/etc/tarnwall/|$pkgroot/etc/tarnwall/|g" \
        -e "s|/var/log/tarnwall\b|$logdir|g" -e "s|/usr/share/tarnwall/|$pkgroot/usr/share/tarnwall/|g" \
        -e "s|/run/tarnwall.pid|$work/run/tarnwall.pid|g" -e "s|/var/run/tarnwall.pid|$work/run/tarnwall.pid|g"
}
# The loopback ports for listen and webserver lines.
move_ports() {
    sed -e "s|^listen .*|listen 127.0.0.1 $port|" -e "s|^webserver [^ ]* [0-9]*|webserver 127.0.0.1 $bport|"
}

echo "-- the shipped examples pass tarnwall -t as they are (paths and ports moved)"
for example in "$pkgroot"/usr/share/doc/tarnwall/examples/*.conf; do
    reroot <"$example" | move_ports >"$work/example.conf"
    out=$("$pkgroot/usr/sbin/tarnwall" -t "$work/example.conf" 2>&1) || fail "$(basename "$example"): $out"
done

echo "-- the packaged service with the shipped configuration (user line kept, ports moved)"
conf="$pkgroot/etc/tarnwall/tarnwall.conf"
reroot <"$work/shipped.conf" | move_ports >"$conf"
grep -q '^user www-data$' "$conf" || fail "the shipped configuration has no user www-data line"
unitfile="$pkgroot/usr/lib/systemd/system/tarnwall.service"
pidfile="$work/run/tarnwall.pid"
log="$logdir/attack.log"
if [ "$with_systemd" = 1 ]; then
    unit="tarnwall-check-$$"
    reroot <"$unitfile" >"/run/systemd/system/$unit.service"
    systemctl daemon-reload
    systemctl start "$unit" || fail "systemctl start failed: $(journalctl -u "$unit" --no-pager | tail -n 20)"
    pid=$(systemctl show -p MainPID --value "$unit")
else
    echo "systemd is not PID 1 here (PID 1 is $(cat /proc/1/comm)): running the unit's" \
        "Environment, ExecStartPre and ExecStart lines as root, in order, as systemd would"
    environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
    while IFS= read -r line; do
        environment+=("$line")
    done < <(sed -n 's/^Environment=//p' "$unitfile" | reroot)
    grep -qx 'Type=notify' "$unitfile" || fail "the unit is not Type=notify, which this check runs"
    # The service manager's notify socket, as systemd gives it: every datagram, one a line.
    python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as f:
    while True:
        f.write(s.recv(4096).decode().replace("\n", " ") + "\n")
        f.flush()' "$work/notify" "$work/notify.log" &
    notify_pid=$!
    for _ in $(seq 50); do
        [ -S "$work/notify" ] && break
        sleep 0.1
    done
    chmod 0777 "$work/notify" # as systemd's own: the service writes it after its privilege drop
    environment+=("NOTIFY_SOCKET=$work/notify")
    run_unit_command() { # the command line, in the background when $2 is "bg"
        case "$1" in
        [-@+!:]*) fail "the unit's command has a prefix this check does not carry out: $1" ;;
        esac
        # Word splitting is all the unit's command lines need; there are no quotes in them.
        # shellcheck disable=SC2086
        if [ "${2:-}" = bg ]; then
            env -i "${environment[@]}" $1 </dev/null &
        else
            env -i "${environment[@]}" $1 </dev/null || fail "the unit's command failed with $?: $1"
        fi
    }
    while IFS= read -r command; do
        run_unit_command "$command"
    done < <(sed -n 's/^ExecStartPre=//p' "$unitfile" | reroot)
    start=$(sed -n 's/^ExecStart=//p' "$unitfile" | reroot)
    [ -n "$start" ] || fail "the unit has no ExecStart"
    run_unit_command "$start" bg
    pid=$! # Type=notify: the process started is the service's main process
    wait_for_text "READY=1 MAINPID=$pid" "$work/notify.log" ||
        fail "no readiness from pid $pid: $(cat "$work/notify.log" 2>/dev/null)"
    [ "$(head -n 1 "$pidfile")" = "$pid" ] || fail "the pid file does not name the main pid $pid"
fi
[ -d "/proc/$pid" ] || fail "the service (pid $pid) is not running"
[ "$(stat -c %U "/proc/$pid")" = www-data ] || fail "the service runs as $(stat -c %U "/proc/$pid")"
clean=$(curl -s -m 5 "http://127.0.0.1:$port/")
[ "$clean" = "hello from the back end" ] || fail "clean request to the service got: $clean"
attack=$(curl -s -m 5 -i "http://127.0.0.1:$port/?id=1'%20or%201=1--")
echo "$attack" | head -n1 | grep -q "302" || fail "attack on the service got: $attack"
wait_for_text "GET SQL Attack:" "$log" || fail "no attack record in $log"
[ "$(stat -c %U:%G:%a "$log")" = www-data:adm:640 ] || fail "the log is $(stat -c %U:%G:%a "$log")"

echo "-- the unit's reload"
old_pid=$pid
if [ "$with_systemd" = 1 ]; then
    systemctl reload "$unit" || fail "systemctl reload failed: $(journalctl -u "$unit" --no-pager | tail -n 20)"
    pid=$(systemctl show -p MainPID --value "$unit")
else
    reload=$(sed -n 's/^ExecReload=//p' "$unitfile" | reroot)
    [ -n "$reload" ] || fail "the unit has no ExecReload"
    run_unit_command "${reload//\$MAINPID/$pid}"
    pid=$(head -n 1 "$pidfile")
    wait_for_text "MAINPID=$pid READY=1" "$work/notify.log" ||
        fail "the reload did not report the new main pid $pid: $(cat "$work/notify.log")"
fi
[ "$pid" != "$old_pid" ] || fail "the reload left the main pid $pid"
[ "$(stat -c %U "/proc/$pid")" = www-data ] || fail "the reloaded service runs as $(stat -c %U "/proc/$pid")"
clean=$(curl -s -m 5 "http://127.0.0.1:$port/")
[ "$clean" = "hello from the back end" ] || fail "clean request after the reload got: $clean"

echo "-- the shipped logrotate file rotates the service's log"
reroot <"$pkgroot/etc/logrotate.d/tarnwall" >"$work/logrotate.conf"
logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" || fail "logrotate failed"
grep -qF "GET SQL Attack:" "$log.1" || fail "the rotated copy lacks the attack record"
[ "$(stat -c %U:%G:%a "$log.1")" = www-data:adm:640 ] || fail "the rotated copy is $(stat -c %U:%G:%a "$log.1")"
[ "$(stat -c %U:%G:%a "$log")" = www-data:adm:640 ] || fail "the new log is $(stat -c %U:%G:%a "$log")"
curl -s -m 5 -o /dev/null "http://127.0.0.1:$port/?rotated=1'--"
wait_for_text "rotated=1'" "$log" || fail "the service did not reopen its log after the rotation (postrotate)"
if grep -qF "rotated=1'" "$log.1"; then fail "a record after the rotation went to the moved file"; fi

if [ "$with_systemd" = 1 ]; then
    systemctl stop "$unit" || fail "systemctl stop failed"
else
    # What systemd does to stop it: KillSignal to the main pid, TimeoutStopSec to end.
    signal=$(sed -n 's/^KillSignal=SIG//p' "$unitfile")
    timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unitfile")
    kill "-${signal:-TERM}" "$pid"
    for _ in $(seq $((${timeout:-90} * 10))); do
        [ -d "/proc/$pid" ] || break
        sleep 0.1
    done
    # systemd removes the pid file of a stopped service; the daemon, no longer root, cannot.
    rm -f "$pidfile"
fi
[ ! -d "/proc/$pid" ] || fail "the service (pid $pid) did not stop"
[ ! -d "/proc/$old_pid" ] || [ "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$old_pid/status")" = Z ] ||
    fail "the process before the reload (pid $old_pid) is still running"
echo "install check passed"
