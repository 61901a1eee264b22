#!/usr/bin/env bash
# Ends every wineserver (and the Wine processes under it) that our scripts
# started, and removes throw-away prefixes that a killed run left behind.
# Call it at the end of a test run: a wineserver kept alive by
# PLV3_WINESERVER_LINGER would otherwise outlive the run by that long.
# Does not need Wine to be set up, and never fails the caller.
set -euo pipefail

cache=${PLV3_WINE_CACHE:-/var/cache/plv3-wine}
server=/usr/lib/wine/wineserver64
[[ -x $server ]] || exit 0

prefixes=()
if [[ -f $cache/prefixes.list ]]; then
    mapfile -t prefixes < <(sort -u "$cache/prefixes.list")
fi
fresh=()
if [[ -f $cache/fresh.list ]]; then
    mapfile -t fresh < <(sort -u "$cache/fresh.list")
fi
[[ -n ${WINEPREFIX:-} ]] && prefixes+=("$WINEPREFIX")

for p in "${prefixes[@]}" "${fresh[@]}"; do
    [[ -d $p ]] || continue
    # -k answers 1 when no server runs for that prefix: nothing to do then.
    WINEPREFIX=$p "$server" -k 2>/dev/null || true
done
for p in "${prefixes[@]}" "${fresh[@]}"; do
    [[ -d $p ]] || continue
    WINEPREFIX=$p timeout 30 "$server" -w 2>/dev/null || true
done

# Throw-away prefixes: only those still carrying our template's mark.
for p in "${fresh[@]}"; do
    if [[ -f $p/.plv3-booted ]]; then
        rm -rf "$p"
    fi
done
rm -f "$cache/fresh.list"
