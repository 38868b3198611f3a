#!/usr/bin/env bash
# Shows whether tarnwall allocates from the heap per request in the steady state: the daemon
# runs with bench/alloc_count.c preloaded in front of a local nginx, wrk warms it up, then the
# allocations during a second, bounded run are divided by the requests it served. Loopback
# only. Usage: bench/alloc_check.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$src/build/release}")
seconds=${2:-5}
work=$(mktemp -d)
chmod 755 "$work"
origin_pid=""
cleanup() {
    [ -f "$work/tarnwall.pid" ] && kill "$(cat "$work/tarnwall.pid")" 2>/dev/null || true
    [ -n "$origin_pid" ] && kill "$origin_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -shared -fPIC -o "$work/alloc_count.so" "$src/bench/alloc_count.c" -ldl -lpthread
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
oport=$(port)
tport=$(port)
mkdir -p "$work/www" "$work/nginx"
head -c 100 /dev/zero | tr '\0' x >"$work/www/100b"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    server { listen 127.0.0.1:$oport; root $work/www; location = /post { return 200 "ok\n"; } }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
origin_pid=$!
cat >"$work/tarnwall.conf" <<CONF
listen 127.0.0.1 $tport
webserver 127.0.0.1 $oport
attacklog $work/attack.log
CONF
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("name=John+Smith&city=Springfield&", 30)
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
sleep 0.5
TARNWALL_PIDFILE="$work/tarnwall.pid" ALLOC_COUNT_FILE="$work/count" \
    LD_PRELOAD="$work/alloc_count.so" "$build/tarnwall" "$work/tarnwall.conf"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$tport/100b" && break; sleep 0.1; done
url="http://127.0.0.1:$tport/100b?q=running+shoes&page=2&sort=price_asc"
run() { wrk -t2 -c64 -d"$1"s -H "Cookie: sessionid=8f14e45fceea; theme=light" "$2" ${3:+-s "$3"}; }
requests() { sed -n 's/^ *\([0-9][0-9]*\) requests in.*/\1/p'; }
for target in "$url" "http://127.0.0.1:$tport/post"; do
    script=""
    [[ $target == */post ]] && script="$work/post.lua"
    run 2 "$target" "$script" >/dev/null # warm-up: pools fill to their working size
    sleep 0.3
    before=$(cat "$work/count")
    n=$(run "$seconds" "$target" "$script" | requests)
    sleep 0.3
    after=$(cat "$work/count")
    echo "$target: $n requests, $((after - before)) heap allocations"
done
