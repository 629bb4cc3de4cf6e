#!/usr/bin/env bash
# The end-to-end paths with the Windows build: the host's end-to-end programs
# (build-test/, Linux) start the SQL Server stand-in and the simulator on
# loopback as always, and run snstock.exe under wine in their place
# (SNSTOCK_TEST_EXE, SNSTOCK_TEST_RUNNER). Under wine the exe reaches the
# stand-in through wine's odbc32, which hands the wide ODBC calls to the
# host's unixODBC and FreeTDS.
#
#   tests/windows/run-e2e.sh [EXE] [TEST_TREE]
#     (defaults: build-windows/snstock.exe, build-test)
#
# WINEPREFIX: a wine prefix of the caller's own (created when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(realpath "${1:-$root/build-windows/snstock.exe}")
tree=$(realpath "${2:-$root/build-test}")
[ -f "$exe" ] || { echo "run-e2e: no $exe (scripts/build-windows)" >&2; exit 2; }
wine=$(command -v wine) || { echo "run-e2e: wine is not installed (scripts/setup)" >&2; exit 2; }

export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix} WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run-e2e: creating the wine prefix $WINEPREFIX"
  timeout 600 wineboot -i >/dev/null 2>&1
fi
export SNSTOCK_TEST_EXE=$exe SNSTOCK_TEST_RUNNER=$wine

# program: gtest filter. Each path once: --once storing batches (archive, rows,
# log), the database down (before the run and during it), a 401, --check,
# --report, a killed run and the runs and --recover after it, a configuration
# change seen through change notification; and the service under wine's
# service manager (installed, started, a batch stored, stopped, removed).
cases=(
  "replenish_test:Replenish.FillsAShortfallInWholeBatchesWithLinkedRows:Replenish.AServiceRefusingTheCredentialsIsAnUnreadableAnswer:Replenish.AChangedConfigurationTakesEffectAtTheNextScheduledRun"
  "recovery_test:RunGuard.AnUnreachableDatabaseIsReportedByTheProductQuery:Recovery.ABatchWhoseDatabaseWentAwayIsStoredWhenItIsBack:Recovery/KilledRun.TheNextRunStoresTheBatchOnce/WaitingForItsTransaction"
  "operate_test:Operate.CheckPassesAGoodSetupWithoutSideEffects:Operate.ReportShowsWhatARunWouldRequestAndTheThresholdCarryOver"
  "windows_service_test:*"
)
failed=0
for c in "${cases[@]}"; do
  program=${c%%:*}
  echo "run-e2e: $program under wine"
  "$tree/tests/$program" --gtest_filter="${c#*:}" || failed=1
done
# The prefix's wine server ends with the last of its processes; do not wait for it.
wineserver -k 2>/dev/null || true
exit $failed
