#!/usr/bin/env bash
# run32.sh for what needs the threads of a 32-bit process to run at once (real-time
# streaming): runs PROG.exe when the kernel runs 32-bit code itself, and exits 77 (ctest's
# SKIP_RETURN_CODE) where it runs under qemu-user, which crashes such a process.
set -euo pipefail
# shellcheck source=SCRIPTDIR/env.sh
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
if plv3_i386_emulated; then
    echo "32-bit programs run under qemu-user here: not run" >&2
    exit 77
fi
plv3_wine_run 32 "$@"
