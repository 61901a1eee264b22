#!/usr/bin/env bash
# Counts, with callgrind, the instructions of the driver's own code per period: on the period
# thread, everything from WaitForSingleObject's return to the entry of the host's buffer
# switch and from the switch's return to the next WaitForSingleObject (the loop, the checks of
# the driver object, onPeriod, doBufferSwitch with the time record, the half and position
# updates, the period clock, and the calls' stubs). Left out: the wait itself (the platform
# layer's), the host's callback, and the bodies of the two clock reads, timeGetTime and
# QueryPerformanceCounter (the platform layer's), which are counted on their own line. Both ways of calling the host are measured: bufferSwitchTimeInfo (with the time
# record) and bufferSwitch.
#
#   bench/callgrind.sh [PERIODS] [BUILD_DIR]      # defaults: 10000, build/native
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
periods=${1:-10000}
build=${2:-build/native}
command -v valgrind >/dev/null || { echo "bench/callgrind.sh: valgrind is needed" >&2; exit 1; }
cmake --build "$build" --target plv3_period_cost >/dev/null
program="$build/bench/plv3_period_cost"
out="$build/bench"

# Total instructions in what the toggles leave collected, from a callgrind output file.
collected() { grep -E '^(summary|totals):' "$1" | head -n1 | awk '{print $2}'; }

count() {  # count MODE-FLAG NAME [more toggles]
    local flag=$1 name=$2
    shift 2
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$name.out" \
        --toggle-collect='NotifyThreadProc*' --toggle-collect='WaitForSingleObject' \
        --toggle-collect='benchHost*' "$@" \
        "$program" --periods "$periods" $flag >"$out/callgrind.$name.log" 2>&1 ||
        { cat "$out/callgrind.$name.log"; exit 1; }
    collected "$out/callgrind.$name.out"
}

echo "Instructions per period on the period thread ($periods periods, 8 cards, every channel active):"
for mode in time-info plain; do
    flag=""
    [[ $mode == plain ]] && flag="--no-time-info"
    own=$(count "$flag" "$mode" --toggle-collect='timeGetTime' --toggle-collect='QueryPerformanceCounter')
    with=$(count "$flag" "$mode.clock")
    printf '  %-28s driver %5d   with the clock reads %5d\n' \
        "$([[ $mode == plain ]] && echo bufferSwitch || echo bufferSwitchTimeInfo)" \
        $((own / periods)) $((with / periods))
done
