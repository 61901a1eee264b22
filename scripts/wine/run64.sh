#!/usr/bin/env bash
# Runs a 64-bit Windows program under Wine: run64.sh PROG.exe [ARGS...].
# Meant as CMAKE_CROSSCOMPILING_EMULATOR for the x86_64 build, so that ctest
# runs the test programs. The program's stdout/stderr are ours and its exit
# code (mod 256) is ours. Knobs: see env.sh (PLV3_WINEPREFIX, PLV3_WINE_FRESH).
set -euo pipefail
# shellcheck source=SCRIPTDIR/env.sh
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
plv3_wine_run 64 "$@"
