#!/usr/bin/env bash
# The main job: builds the driver module and the host tool (Linux), then loads the driver
# like a host does, with simulated cards behind it, prints what it reports and streams a
# test signal through the cards' loopback. Options go to the host tool (--help lists them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

missing=()
for pkg in g++ cmake ninja-build libgtest-dev libbenchmark-dev; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "installing ${missing[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

mkdir -p build
{ cmake --preset native && cmake --build build/native -j "${PLV3_JOBS:-2}" --target plv3host; } >build/run.log 2>&1 ||
    { cat build/run.log >&2; exit 1; }
exec build/native/tools/plv3host "$@"
