#!/bin/sh
# Runs a Windows program of the build under wine64, headless and quiet. The
# caller may choose WINEPREFIX (scripts/setup.sh uses a temporary one).
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEDEBUG WINEDLLOVERRIDES
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="${TMPDIR:-/tmp}/lapwright-wine-$(id -u)"
  export WINEPREFIX
fi
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then exec "$w" "$@"; fi
done
echo "wine-run.sh: wine64 not found" >&2
exit 127
