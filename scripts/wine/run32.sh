#!/usr/bin/env bash
# Runs a 32-bit Windows program under Wine (in the 64-bit WoW64 prefix; under
# qemu where the kernel cannot run 32-bit code): run32.sh PROG.exe [ARGS...].
# Meant as CMAKE_CROSSCOMPILING_EMULATOR for the i686 build. The program's
# stdout/stderr are ours and its exit code (mod 256) is ours. Under qemu, two
# threads of one 32-bit process must never run at once (shared/WINE.md).
set -euo pipefail
# shellcheck source=SCRIPTDIR/env.sh
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
plv3_wine_run 32 "$@"
