#!/usr/bin/env bash
# Reads a built MSI's tables back with msitools and checks what wixl may
# have left out or written otherwise (packaging/windows/build-msi):
# - the ProductCode is the version-5 UUID of the version in the
#   UpgradeCode's namespace, so every build of one version is one product;
# - the service is registered, stopped and removed by Windows Installer's
#   tables (ServiceInstall, ServiceControl), which start it never;
# - every custom action runs in the installation script (deferred), on
#   installs only, after the service is registered; and each Undo<X> is a
#   rollback action scheduled just before X under X's condition.
#
#   tests/windows/check-msi.sh X.msi
set -euo pipefail
msi=${1:?usage: tests/windows/check-msi.sh X.msi}
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT
for t in Property CustomAction InstallExecuteSequence ServiceInstall ServiceControl; do
  msiinfo export "$msi" "$t" | tr -d '\r' | tail -n +4 >"$tables/$t" ||
    { echo "check-msi: $msi has no $t table" >&2; exit 1; }
done
python3 - "$msi" "$tables" <<'PY'
import sys, uuid
msi, d = sys.argv[1], sys.argv[2]
def rows(t):
    return [l.split("\t") for l in open(f"{d}/{t}", encoding="utf-8").read().splitlines() if l]
bad = []
def need(ok, what):
    if not ok: bad.append(what)

props = {r[0]: r[1] for r in rows("Property")}
want = "{%s}" % str(uuid.uuid5(uuid.UUID(props["UpgradeCode"].strip("{}")), props["ProductVersion"])).upper()
need(props.get("ProductCode") == want,
     f"ProductCode {props.get('ProductCode')} is not {want}, derived from the version and the UpgradeCode")

seq = {r[0]: (r[1], int(r[2])) for r in rows("InstallExecuteSequence")}
actions = {r[0]: int(r[1]) for r in rows("CustomAction")}
for name, t in actions.items():
    need(t & 0x400, f"custom action {name} (type {t}) runs at once, not in the installation script")
    need(t & 0x800, f"custom action {name} (type {t}) runs impersonated")
    need(name in seq, f"custom action {name} is in no sequence")
    if name not in seq: continue
    cond, number = seq[name]
    need("NOT REMOVE~=\"ALL\"" in cond, f"custom action {name} may run at a removal (condition \"{cond}\")")
    need(seq["InstallServices"][1] < number < seq["StartServices"][1],
         f"custom action {name} ({number}) is not between InstallServices and StartServices")
    if name.startswith("Undo"):
        done = name[len("Undo"):]
        need(t & 0x500 == 0x500, f"{name} (type {t}) lacks the rollback bits 0x400|0x100")
        need(done in seq and seq[done][1] == number + 1 and seq[done][0] == cond,
             f"{name} is not scheduled just before {done} under its condition")
    else:
        need(t & 0x100 == 0, f"{name} (type {t}) is a rollback action but undoes nothing")
        need("Undo" + name in actions, f"{name} has no rollback action Undo{name}")

services = [r for r in rows("ServiceInstall") if r[1] == "snstock"]
need(len(services) == 1, "ServiceInstall does not register the service snstock")
for r in services:
    need(r[3] == "16" and r[4] == "2", f"snstock is not an automatic own-process service: {r[3]} {r[4]}")
    need(r[8] == "NT SERVICE\\snstock", f"snstock runs as {r[8]!r}, not NT SERVICE\\snstock")
    need(r[10] == "--service", f"snstock is started with {r[10]!r}, not --service")
controls = [r for r in rows("ServiceControl") if r[1] == "snstock"]
need(len(controls) == 1, "ServiceControl does not stop and remove the service snstock")
for r in controls:
    e = int(r[2])
    need(e & 0x22 == 0x22 and e & 0x80, f"ServiceControl event {e}: not stopped on install and removal, removed on removal")
    need(e & 0x11 == 0, f"ServiceControl event {e} starts the service")
    need(r[4] == "1", "ServiceControl does not wait for the service to stop")
for a in ("StopServices", "DeleteServices", "InstallServices", "RemoveExistingProducts"):
    need(a in seq, f"InstallExecuteSequence has no {a}")

for b in bad: print(f"check-msi: {msi}: {b}", file=sys.stderr)
sys.exit(1 if bad else 0)
PY
echo "check-msi: $(basename "$msi"): ProductCode, custom actions and service tables as intended"
