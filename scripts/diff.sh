#!/usr/bin/env bash
# Runs every request set of tests/diff/sets through tarnwall with the CRS and through nginx +
# ModSecurity v3 with the same CRS, at paranoia levels 1 and 2, and prints the agreement per
# family and every difference (tests/diff/README.md). Builds build/release first; extra
# arguments go to the harness (e.g. --paranoia 1, --family 942-sqli, --dump out.jsonl).
# While tarnwall does not know rules_include, only the nginx side runs and its counts show.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
build=${TARNWALL_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tarnwall >/dev/null
status=0
python3 tests/diff/diffhttp.py --tarnwall "$build/tarnwall" "$@" || status=$?
if [ "$status" -eq 77 ]; then
    echo "== the tarnwall side waits for rules_include; the nginx side alone:"
    python3 tests/diff/diffhttp.py --nginx-only "$@"
    exit 0
fi
exit "$status"
