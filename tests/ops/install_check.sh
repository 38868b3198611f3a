#!/usr/bin/env bash
# Checks what an operator gets: installs a build into a temporary root, checks the file list,
# lints the manual pages, verifies the systemd unit, starts the installed binary on the
# installed example configuration (moved to loopback ports) for one clean request and one
# attack, and builds the Debian package and checks its files and dependencies.
# Usage: tests/ops/install_check.sh BUILD_DIR PACKAGE_BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
pkgbuild=$(realpath "$2")
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
backend_pid=""
cleanup() {
    [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
    if [ -f "$work/tarnwall.pid" ]; then
        kill "$(cat "$work/tarnwall.pid")" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "install check: $*" >&2
    exit 1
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

echo "-- the installed binary on the installed example configuration"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
bport=$(free_port)
mkdir -p "$work/www"
echo "hello from the back end" >"$work/www/index.html"
python3 -m http.server "$bport" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
backend_pid=$!
sed -e "s|^listen .*|listen 127.0.0.1 $port|" -e "s|^webserver .*|webserver 127.0.0.1 $bport|" \
    -e "s|^attacklog .*|attacklog $work/attack.log|" -e "/^user /d" \
    -e "s|^errorpage .*|errorpage $root/share/tarnwall/error.html|" \
    "$root/share/doc/tarnwall/examples/webservers.conf" >"$work/tarnwall.conf"
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$bport/" && break
    sleep 0.1
done
export TARNWALL_PIDFILE="$work/tarnwall.pid" TARNWALL_BIN="$root/sbin/tarnwall"
"$root/sbin/tarnwall.sh" start "$work/tarnwall.conf" >/dev/null
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done
clean=$(curl -s -m 5 "http://127.0.0.1:$port/")
[ "$clean" = "hello from the back end" ] || fail "clean request got: $clean"
attack=$(curl -s -m 5 -i "http://127.0.0.1:$port/?id=1'%20or%201=1--")
echo "$attack" | head -n1 | grep -q "302" || fail "attack got: $attack"
for _ in $(seq 50); do
    grep -q "GET SQL Attack:" "$work/attack.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "GET SQL Attack:" "$work/attack.log" || fail "no attack record"
"$root/sbin/tarnwall.sh" stop >/dev/null
[ ! -f "$work/tarnwall.pid" ] || fail "pid file left after stop"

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
echo "install check passed"
