#!/usr/bin/env bash
# One command for the whole-proxy comparison: installs what it needs (nginx, HAProxy, wrk,
# ModSecurity with the CRS), builds tarnwall and runs bench/compare.py, which writes
# docs/benchmarks.md. Loopback only; about ten minutes with the defaults.
# Usage: bench/run.sh [compare.py options, e.g. --rounds 3 --duration 5]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
need=(nginx-light haproxy wrk libnginx-mod-http-modsecurity modsecurity-crs python3 util-linux)
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target tarnwall
exec python3 bench/compare.py --build build/release "$@"
