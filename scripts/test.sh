#!/usr/bin/env bash
# The whole test run: installs what is missing (as root), builds all six presets and
# runs every test: the native suite plain, under the sanitizers and as 32-bit code, the
# fuzzer's short run, the Windows builds' checks and host sessions under 64-bit and 32-bit
# Wine. Ends with one summary line over every test that ran.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=${PLV3_JOBS:-2}

bash scripts/install-deps.sh || { echo "installing the dependencies failed"; exit 1; }
# Whatever Wine leaves running must not outlive the run.
trap 'bash scripts/wine/shutdown.sh >/dev/null 2>&1 || true' EXIT

passed=0
failed=0
failures=()
notrun=()

# Adds the counts of a ctest log ("N% tests passed, F tests failed out of T").
count_ctest() {
    local log=$1 label=$2 line total bad skipped
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [[ -z $line ]]; then
        failed=$((failed + 1))
        failures+=("$label: no test ran")
        return
    fi
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    # A test that reported itself as not run (SKIP_RETURN_CODE) counts as neither.
    skipped=$(grep -cE '^\s+[0-9]+ - .*\(Skipped\)$' "$log" || true)
    passed=$((passed + total - bad - skipped))
    if ((skipped > 0)); then
        notrun+=("$label: $(grep -E '^\s+[0-9]+ - .*\(Skipped\)$' "$log" | sed -E 's/^\s+//' | tr '\n' ';')")
    fi
    failed=$((failed + bad))
    if ((bad > 0)); then
        failures+=("$label: $(grep -E '^\s+[0-9]+ - ' "$log" | grep -v '(Skipped)$' | sed -E 's/^\s+//' | tr '\n' ';')")
    fi
}

run_preset() {
    local preset=$1 log="build/$1.ctest.log" start=$SECONDS
    echo "=== $preset: configure and build"
    if ! cmake --preset "$preset" >"build/$preset.configure.log" 2>&1; then
        cat "build/$preset.configure.log"
        failed=$((failed + 1)); failures+=("$preset: configure failed"); return
    fi
    if ! cmake --build "build/$preset" -j "$jobs" >"build/$preset.build.log" 2>&1; then
        grep -E 'error|Error' -A5 "build/$preset.build.log" | head -60
        failed=$((failed + 1)); failures+=("$preset: build failed"); return
    fi
    if grep -q 'warning:' "build/$preset.build.log"; then
        grep 'warning:' "build/$preset.build.log" | sort -u | head -20
        failed=$((failed + 1)); failures+=("$preset: the build has warnings")
    fi
    echo "=== $preset: tests"
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
    count_ctest "$log" "$preset"
    echo "=== $preset: $((SECONDS - start)) s"
}

mkdir -p build
for preset in native native-asan native-tsan native-i386 win64 win32; do
    run_preset "$preset"
done

if [[ -x fuzz/run.sh ]]; then
    echo "=== fuzzer: short run"
    if bash fuzz/run.sh "${PLV3_FUZZ_SECONDS:-60}"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1)); failures+=("fuzzer: short run found a fault")
    fi
fi

echo
for f in "${notrun[@]}"; do
    echo "NOT RUN: $f"
done
for f in "${failures[@]}"; do
    echo "FAILED: $f"
done
echo "Summary: $passed passed, $failed failed"
((failed == 0))
