#!/usr/bin/env bash
# Builds the host-misuse fuzzer with clang (libFuzzer, ASan, UBSan) in build/fuzz and runs it
# for the given number of seconds (default 60) from the saved corpus. New inputs go to
# build/fuzz/corpus, a crashing input to build/fuzz/artifacts/. Exits non-zero when the
# build fails or the fuzzer finds a crash, a leak or a broken invariant.
#
#   fuzz/run.sh [SECONDS] [more libFuzzer options]
#   fuzz/run.sh 600 -jobs=1                       # a longer run
#   build/fuzz/fuzz/plv3_fuzz build/fuzz/artifacts/crash-...    # replay one input
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
shift || true
build=build/fuzz

if ! command -v clang++ >/dev/null; then
    echo "fuzz/run.sh: clang++ is needed (Debian packages clang and libclang-rt-14-dev)" >&2
    exit 1
fi
mkdir -p "$build"
if [[ ! -f $build/build.ninja ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPLV3_SANITIZE=address,undefined,fuzzer-no-link -DPLV3_FUZZ=ON >"$build/configure.log" 2>&1 ||
        { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" -j "${PLV3_JOBS:-2}" --target plv3_fuzz >"$build/build.log" 2>&1 ||
    { grep -E 'error' -A5 "$build/build.log" | head -40; exit 1; }

mkdir -p "$build/corpus" "$build/artifacts"
echo "fuzzing for ${seconds}s"
"$build/fuzz/plv3_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" "$@" "$build/corpus" fuzz/corpus
