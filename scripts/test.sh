#!/usr/bin/env bash
# Builds and runs every test: a g++ -Werror build, a -Werror Release build, the install and
# package check, an ASan+UBSan build, the thread-sanitized queue, resolver and log tests, and a
# short run of each libFuzzer target over its corpus. Every stage builds with -Werror, which is
# off by default for users and packagers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)
fuzz_seconds=${TARNWALL_FUZZ_SECONDS:-20}

configure() { # dir, extra cmake arguments
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DTARNWALL_WERROR=ON "$@" >/dev/null
}

echo "== format (clang-format --dry-run --Werror)"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

echo "== release build (g++)"
configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
(cd build/release && ctest -j "$jobs" --output-on-failure)

echo "== Release build (g++ -O3, the plain build users and packagers make)"
# -O3 inlines more than RelWithDebInfo's -O2, and g++ warns about other things there.
configure build/opt -DCMAKE_BUILD_TYPE=Release
cmake --build build/opt -j "$jobs"
(cd build/opt && ctest -j "$jobs" --output-on-failure -L unit)

echo "== install, service, manual pages and package"
configure build/pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DTARNWALL_TESTS=OFF -DTARNWALL_BENCH=OFF
cmake --build build/pkg -j "$jobs" --target tarnwall
tests/ops/install_check.sh build/release build/pkg

echo "== address,undefined build (g++)"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DTARNWALL_SANITIZE=address,undefined -DTARNWALL_BENCH=OFF
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest -j "$jobs" --output-on-failure)

echo "== thread build (g++): queue, resolver and log"
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DTARNWALL_SANITIZE=thread -DTARNWALL_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target queue_test dns_cache_test sockets_dns_test log_test
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" --output-on-failure -R '^(Queue|Dns|Errorlog|Accesslog|Batchlog|Log)')

echo "== fuzz targets (clang, ${fuzz_seconds}s each)"
CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTARNWALL_FUZZ=ON -DTARNWALL_TESTS=OFF -DTARNWALL_BENCH=OFF
cmake --build build/fuzz -j "$jobs"
for bin in build/fuzz/fuzz/*_fuzz; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin" _fuzz)
    corpus=fuzz/corpus/$name
    work=$(mktemp -d)
    dict=()
    [ -f fuzz/http.dict ] && dict=(-dict=fuzz/http.dict)
    echo "-- $name"
    "$bin" "${dict[@]}" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" -print_final_stats=0 "$work" "$corpus" 2>"$work/log" || {
        tail -n 40 "$work/log"
        echo "fuzz target $name failed; the crash input is in $work"
        exit 1
    }
    rm -rf "$work"
done
echo "all test stages passed"
