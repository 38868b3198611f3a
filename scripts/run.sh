#!/usr/bin/env bash
# Builds tarnwall and runs the demo: a small web server on 127.0.0.1:8081 serving demo/, and
# tarnwall on 127.0.0.1:8080 in front of it with conf/tarnwall.conf. Stops both on Ctrl-C,
# or when standard input closes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh build
if ! command -v python3 >/dev/null; then # the demo web server
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends python3
fi

build=${TARNWALL_BUILD_DIR:-build/release}
echo "== building $build (target tarnwall)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tarnwall

mkdir -p run
export TARNWALL_PIDFILE=$root/run/tarnwall.pid
export TARNWALL_BIN=$root/$build/tarnwall

port_open() { # true when something accepts on 127.0.0.1:$1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

for port in 8080 8081; do
    if port_open "$port"; then
        echo "port 127.0.0.1:$port is already in use; stop what listens there first" >&2
        exit 1
    fi
done

demo_pid=""
cleanup() {
    trap - EXIT INT TERM
    echo
    echo "== stopping"
    ./tarnwall.sh stop || true
    if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
        kill -TERM "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
        echo "demo web server stopped"
    fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo "== starting the demo web server on 127.0.0.1:8081 (serving demo/)"
python3 -m http.server 8081 --bind 127.0.0.1 --directory demo >run/demo-server.log 2>&1 &
demo_pid=$!
for _ in $(seq 1 100); do
    port_open 8081 && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.05
done
if ! port_open 8081; then
    echo "the demo web server did not start; see run/demo-server.log" >&2
    exit 1
fi

echo "== starting tarnwall on 127.0.0.1:8080 (conf/tarnwall.conf)"
./tarnwall.sh start conf/tarnwall.conf
tarnwall_pid=$(head -n 1 run/tarnwall.pid)

cat <<'EOF'

Try it from another terminal:
    curl -i http://127.0.0.1:8080/
        a clean request: the demo page, relayed by tarnwall
    curl -i "http://127.0.0.1:8080/?id=1'%20or%201=1--"
        an attack: a 302 to the block-notice page, and a record in run/attack.log
    kill -USR1 $(cat run/tarnwall.pid)
        switches debug messages in run/attack.log on or off

The block notice itself is demo/firewall.htm: http://127.0.0.1:8081/firewall.htm
Press Ctrl-C to stop (or close standard input).
EOF

# Ends on Ctrl-C (the trap), on end of input, or when either server has gone away.
while kill -0 "$tarnwall_pid" 2>/dev/null && kill -0 "$demo_pid" 2>/dev/null; do
    rc=0
    read -r -t 1 _ || rc=$?
    if [ "$rc" -ne 0 ] && [ "$rc" -le 128 ]; then
        break # end of input
    fi
done
kill -0 "$tarnwall_pid" 2>/dev/null || echo "tarnwall has stopped" >&2
