#!/usr/bin/env bash
# The Windows service's installation under wine: snstock.exe --install-service
# and --uninstall-service, then the MSI installed, upgraded and removed with
# msiexec (installed, reinstalled from a rebuild of the same version, upgraded,
# removed). In a wine prefix of its own (SNSTOCK_MSI_PREFIX names one to keep;
# by default a temporary one, made and removed here), so the service and the
# state folder it leaves touch no other test.
#
#   tests/windows/run-msi.sh [EXE] [MSI]
#     (defaults: build-windows/snstock.exe and the MSI beside it)
#
# What wine cannot carry, and so is not checked here:
# - the state folder's ACL: wine accepts the DACL but keeps none (reading it
#   back gives a default made from the Unix mode), and every wine process is an
#   administrator, so neither the protection nor "run it from an
#   administrator's console" can be seen; the service account's SID, which
#   the ACL names, is checked as the program prints it;
# - delayed start, restarts after an error status and the service SID type:
#   wine's ChangeServiceConfig2W does not know these levels (the program says
#   so and goes on); restarts on failure and the time at shutdown are taken,
#   but wine neither boots nor restarts services as Windows does;
# - the service running as NT SERVICE\snstock: wine runs every service as the
#   prefix's one user.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(realpath "${1:-$root/build-windows/snstock.exe}")
[ -f "$exe" ] || { echo "run-msi: no $exe (scripts/build-windows)" >&2; exit 2; }
build=$(dirname "$exe")
msi=${2:-$(ls "$build"/snstock-*-windows-x64.msi 2>/dev/null | head -n 1)}
[ -f "$msi" ] || { echo "run-msi: no MSI beside $exe (scripts/build-windows)" >&2; exit 2; }
msi=$(realpath "$msi")
command -v wine >/dev/null || { echo "run-msi: wine is not installed (scripts/setup)" >&2; exit 2; }

tmp=$(mktemp -d)
# winemenubuilder.exe off: the shortcuts stay in the prefix, out of the host's menus.
export WINEPREFIX=${SNSTOCK_MSI_PREFIX:-$tmp/prefix} WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run-msi: creating the wine prefix $WINEPREFIX"
  timeout 600 wineboot -i >/dev/null 2>&1
fi
# Until the first boot's wine server has ended, its service manager may answer
# from a database that the registry no longer matches (a service created
# afresh, a deleted one still found): start from a settled prefix.
timeout 120 wineserver -w
# One wine session for the whole test. A session that ends (its last process
# gone) and boots again starts every automatic service at the boot, as
# Windows does at its own start: a service the test stopped would run again
# at the next wine command, and nothing that the installer did would have
# started it.
wineserver -p

drive=$WINEPREFIX/drive_c
state=$drive/ProgramData/snstock
program=$drive/Program\ Files/snstock
service_key='HKLM\System\CurrentControlSet\Services\snstock'
source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\snstock'
# NT SERVICE\snstock: S-1-5-80 and the SHA-1 of "SNSTOCK" in UTF-16LE as five
# little-endian words (the same rule gives TrustedInstaller its well-known SID).
service_sid=S-1-5-80-409395439-4034164527-648186457-994986175-2105332175

failed=0
fail() { echo "run-msi: FAILED: $*" >&2; failed=1; }
# run LABEL CMD...: runs CMD, keeps its output in $out, fails on a non-zero status.
run() {
  local label=$1; shift
  if ! out=$(timeout 300 "$@" 2>&1 </dev/null); then fail "$label exited non-zero: $out"; return 1; fi
}
contains() { grep -qF -- "$2" <<<"$1" || fail "$3: no \"$2\" in: $1"; }
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
expect_value() {
  local got
  got=$(reg_value "$1" "$2")
  [ "$got" = "$3" ] || fail "$1 $2 is \"$got\", not \"$3\""
}
has_key() { wine reg query "$1" >/dev/null 2>&1; }
# The service as the installer or the command left it, run by `image`.
expect_service() {
  local image=$1
  has_key "$service_key" || { fail "the service snstock is not registered"; return; }
  expect_value "$service_key" ImagePath "\"$image\" --service"
  expect_value "$service_key" ObjectName 'NT SERVICE\snstock'
  expect_value "$service_key" Start 0x2            # automatic
  expect_value "$service_key" Type 0x10            # own process
  expect_value "$service_key" DisplayName 'snstock serial number stock'
  expect_value "$service_key" PreshutdownTimeout 0x124f8  # 75 s: the stop's 60 s and the margin over it
  expect_value "$source_key" EventMessageFile "$image"
  expect_value "$source_key" TypesSupported 0x7
}
expect_no_service() {
  ! has_key "$service_key" || fail "the service snstock is still registered"
  ! has_key "$source_key" || fail "the event source snstock is still registered"
  ! wine sc query snstock >/dev/null 2>&1 || fail "sc still finds the service snstock"
}

echo "run-msi: --install-service and --uninstall-service"
wexe=$(winepath -w "$exe" 2>/dev/null)
run "--install-service" wine "$exe" --install-service &&
  { contains "$out" "$service_sid" "--install-service (the service account's SID)"
    contains "$out" "no configuration in" "--install-service without a configuration"; }
expect_service "$wexe"
[ -d "$state" ] || fail "no state folder $state"
# Again: it updates what is there.
run "a second --install-service" wine "$exe" --install-service &&
  contains "$out" "is updated" "a second --install-service"
expect_service "$wexe"
echo kept >"$state/kept.txt"
run "--uninstall-service" wine "$exe" --uninstall-service &&
  contains "$out" "is removed" "--uninstall-service"
expect_no_service
[ "$(cat "$state/kept.txt" 2>/dev/null)" = kept ] || fail "the state folder's file went with the service"
run "a second --uninstall-service" wine "$exe" --uninstall-service &&
  contains "$out" "is not installed" "a second --uninstall-service"

# The products named snstock that Windows lists under Apps.
products() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c 'DisplayName *REG_SZ *snstock$' || true
}
expect_one_product() {
  local n
  n=$(products)
  [ "$n" = 1 ] || fail "$n products named snstock after $1, not 1"
}
service_state() { wine sc query snstock 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
# Stops the service and waits (bounded) until it has stopped. A service
# still starting (START_PENDING) refuses the stop, so it is asked again while
# the service is not yet stopping.
stop_service() {
  local state
  for _ in $(seq 1 90); do
    state=$(service_state)
    [ "$state" = STOPPED ] && return 0
    [ "$state" = STOP_PENDING ] || wine sc stop snstock >/dev/null 2>&1 || true
    sleep 1
  done
  fail "the service snstock did not stop: $(service_state)"
}
# build_msi VERSION SOURCE_TREE OUT: the package as scripts/build-windows makes it.
build_msi() {
  ln -sfn "$build" "$2/bin"
  (cd "$2" && "$root/packaging/windows/build-msi" "$1" bin . "$3" >/dev/null)
}
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }

echo "run-msi: msiexec /i $(basename "$msi")"
run "msiexec /i" wine msiexec /i "$(winepath -w "$msi")" /qn
for f in snstock.exe snstock.pdb config.example.toml NEXT-STEPS.txt README.md LICENSE.txt sql/schema.sql sql/grants.sql \
  docs/OPERATING.md; do
  [ -f "$program/$f" ] || fail "the MSI did not install $f"
done
installed='C:\Program Files\snstock\snstock.exe'
expect_service "$installed"
expect_one_product "the install"
description=$(reg_value "$service_key" Description)
contains "$description" 'C:\ProgramData\snstock\config.toml' "the service's description"
[ "$(service_state)" = STOPPED ] || fail "the service runs without a configuration: $(service_state)"
[ -d "$state" ] || fail "no state folder after the MSI"
# The Windows example: the automatic choice of the driver, Windows paths.
! grep -qE '^[[:space:]]*driver[[:space:]]*=' "$program/config.example.toml" ||
  fail "the installed config.example.toml has an active driver line"
! grep -qF '/etc/' "$program/config.example.toml" || fail "the installed config.example.toml names /etc/"
# Wine puts a per-machine package's shortcuts into the user's Start menu,
# Windows into the one of all users.
menu=$drive/ProgramData/Microsoft/Windows/Start\ Menu/Programs/snstock
[ -d "$menu" ] || menu=$(echo "$drive"/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/snstock)
for l in "snstock - next steps.lnk" "snstock - operating guide (section 10, Windows).lnk"; do
  [ -f "$menu/$l" ] || fail "no Start-menu shortcut $l"
done

# A rebuild of the same version is the same product: it reinstalls in place,
# and leaves the stopped service stopped.
echo "run-msi: msiexec /i a rebuild of $(basename "$msi") (REINSTALL=ALL)"
mkdir -p "$tmp/same"
cp -r "$root/README.md" "$root/LICENSE" "$root/sql" "$root/docs" "$root/packaging" "$tmp/same/"
echo "# rebuilt" >>"$tmp/same/packaging/windows/config.example.toml"
build_msi "$(basename "$msi" | sed -n 's/^snstock-\([0-9.]*\)-windows-x64\.msi$/\1/p')" "$tmp/same" "$tmp/same.msi"
[ "$(product_code "$tmp/same.msi")" = "$(product_code "$msi")" ] || fail "a rebuild of one version has another ProductCode"
run "msiexec /i (reinstall)" wine msiexec /i "$(winepath -w "$tmp/same.msi")" REINSTALL=ALL REINSTALLMODE=vamus /qn
grep -qF "# rebuilt" "$program/config.example.toml" 2>/dev/null || fail "the reinstall did not install the rebuild's files"
expect_one_product "the reinstall"
expect_service "$installed"
[ "$(service_state)" = STOPPED ] || fail "the reinstall started the service: $(service_state)"

mkdir -p "$state/doc/request"
# A configuration the service cannot run with, but whose log it writes.
printf '# kept\n[logger]\npath = "log"\n' >"$state/config.toml"
echo '<answer/>' >"$state/doc/request/kept.xml"

# The next version: the same files but for a marked example configuration.
version=$(basename "$msi" | sed -n 's/^snstock-\([0-9.]*\)-windows-x64\.msi$/\1/p')
next=${version%.*}.$((${version##*.} + 1))
mkdir -p "$tmp/next"
cp -r "$root/README.md" "$root/LICENSE" "$root/sql" "$root/docs" "$root/packaging" "$tmp/next/"
echo "# $next" >>"$tmp/next/packaging/windows/config.example.toml"
build_msi "$next" "$tmp/next" "$tmp/next.msi"

echo "run-msi: msiexec /i the upgrade to $next"
run "msiexec /i (upgrade)" wine msiexec /i "$(winepath -w "$tmp/next.msi")" /qn
grep -qF "# $next" "$program/config.example.toml" 2>/dev/null || fail "the upgrade did not install its files"
[ -f "$program/snstock.exe" ] || fail "the upgrade left no snstock.exe"
expect_one_product "the upgrade"
expect_service "$installed"
grep -qF '# kept' "$state/config.toml" 2>/dev/null || fail "the upgrade lost config.toml"
[ -f "$state/doc/request/kept.xml" ] || fail "the upgrade lost the archive"

# The removal of a stopped service: neither the service's log nor wine's
# service trace shows a start.
stop_service
sleep 1
log_before=$(cat "$state"/log/* 2>/dev/null || true)
echo "run-msi: msiexec /x (the service stopped)"
if ! out=$(WINEDEBUG=+service timeout 300 wine msiexec /x "$(winepath -w "$tmp/next.msi")" /qn 2>&1 </dev/null); then
  fail "msiexec /x exited non-zero: $(grep -v ':trace:' <<<"$out")"
fi
# A StartServiceW names no service: take the one its thread opened last
# (wine's COM starts RpcSs on the way).
started=$(awk '/:trace:service:OpenServiceW/ { split($1, t, ":"); name[t[1]] = $3 }
  /:trace:service:StartService/ { split($1, t, ":"); print name[t[1]] }' <<<"$out" | grep -cF '"snstock"' || true)
[ "$started" = 0 ] || fail "the removal started the service snstock ($started times)"
[ "$(cat "$state"/log/* 2>/dev/null || true)" = "$log_before" ] || fail "the service wrote to its log during the removal"
[ ! -e "$program/snstock.exe" ] || fail "snstock.exe is still installed after the removal"
expect_no_service
[ "$(products)" = 0 ] || fail "snstock is still listed as installed after the removal"
[ ! -e "$menu" ] || fail "the Start-menu folder is still there after the removal"
grep -qF '# kept' "$state/config.toml" 2>/dev/null || fail "the removal lost config.toml"
[ -f "$state/doc/request/kept.xml" ] || fail "the removal lost the archive"

((failed == 0)) && echo "run-msi: all passed"
exit $failed
