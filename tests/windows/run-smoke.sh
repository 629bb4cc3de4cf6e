#!/usr/bin/env bash
# Cross-builds the smoke program against the Windows libraries, checks that it
# imports only DLLs Windows ships, and runs it under wine against an HTTP server
# on loopback. Usage: run-smoke.sh [PREFIX]   (default: what scripts/windows-deps
# prints). The build and its wine prefix go to build-windows-smoke/ unless
# SNSTOCK_WINDOWS_SMOKE_BUILD names another folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
prefix=${1:-$("$root/scripts/windows-deps" | tail -1)}
build=${SNSTOCK_WINDOWS_SMOKE_BUILD:-$root/build-windows-smoke}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-x64.cmake" \
  -DSNSTOCK_WINDOWS_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "${SNSTOCK_JOBS:-2}"
exe=$build/smoke.exe
"$here/check-imports.sh" "$exe"
ls -l "$exe" "$build/smoke.pdb"

export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run-smoke: creating the wine prefix $WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1
fi

served=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$served"
}
trap cleanup EXIT
echo "stock from loopback" > "$served/hello.txt"
python3 -u -m http.server --bind 127.0.0.1 --directory "$served" 0 > "$served/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 50); do
  port=$(sed -n 's/.*127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$served/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "run-smoke: the HTTP server did not start" >&2; exit 1; }

timeout 120 wine "$exe" "http://127.0.0.1:$port/hello.txt"
