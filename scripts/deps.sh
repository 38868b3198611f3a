#!/usr/bin/env bash
# Installs the Debian packages that building, testing or running needs and that are missing.
# Usage: scripts/deps.sh [build|test]   (default: test)
set -euo pipefail
what=${1:-test}
pkgs=(cmake ninja-build g++ pkg-config libpcre2-dev libvectorscan-dev)
if [ "$what" = test ]; then
    pkgs+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev libbenchmark-dev iproute2 curl
           nginx-light python3 nodejs mandoc dpkg-dev systemd logrotate clang-format git
           modsecurity-crs libmodsecurity3 libnginx-mod-http-modsecurity libre2-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
