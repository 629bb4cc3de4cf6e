#!/usr/bin/env bash
# Installs the Debian package on this machine as an operator would and takes
# it away again: dpkg -i plus apt-get -f install, the binary, user and folders
# in place, the unit verified by systemd-analyze (where it runs), the service
# neither enabled nor started, an edited configuration surviving a
# reinstall, dpkg -r keeping the data, and dpkg --purge keeping an unstored
# journal but otherwise deleting everything. Whatever the test installed is
# purged at the end, the user included.
#
#   tests/package/test-package.sh [PACKAGE.deb]   (default: scripts/package --binary build/snstock)
#
# Needs root; skipped otherwise. Refuses to run where snstock is installed or
# a user snstock exists, so that it never touches a real installation.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped (needs root: it installs the package on this machine)"
  exit 0
fi
if dpkg-query -W -f='${Status}' snstock 2>/dev/null | grep -q 'installed\|config-files'; then
  echo "package test: snstock is installed on this machine; not touching it" >&2
  exit 1
fi
if getent passwd snstock >/dev/null || [ -e /var/lib/snstock ] || [ -e /etc/snstock ]; then
  echo "package test: a user snstock or its folders exist already; not touching them" >&2
  exit 1
fi

deb=${1:-}
if [ -z "$deb" ]; then
  binary=build/snstock
  [ -x "$binary" ] || { echo "package test: no $binary (run scripts/setup)" >&2; exit 1; }
  deb=$(scripts/package --binary "$binary")
fi
version=$(dpkg-deb -f "$deb" Version)

fail() { echo "package test: FAIL: $*" >&2; exit 1; }
step() { echo "package test: $*"; }

before=$(mktemp)
dpkg-query -W -f='${Package}\n' | sort >"$before"
cleanup() {
  dpkg --purge snstock >/dev/null 2>&1 || true
  getent passwd snstock >/dev/null && userdel snstock >/dev/null 2>&1 || true
  getent group snstock >/dev/null && groupdel snstock >/dev/null 2>&1 || true
  rm -rf /var/lib/snstock /var/log/snstock /etc/snstock
  # Packages that apt-get -f install pulled in for this test only.
  local added
  added=$(dpkg-query -W -f='${Package}\n' | sort | comm -13 "$before" - | grep -vx snstock || true)
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >/dev/null || true
  fi
  rm -f "$before"
}
trap cleanup EXIT

step "installing $deb"
dpkg -i "$deb" >/dev/null 2>&1 || true   # fails when a dependency is missing
DEBIAN_FRONTEND=noninteractive apt-get -f install -y -qq --no-install-recommends >/dev/null
dpkg-query -W -f='${Status}' snstock | grep -q 'install ok installed' || fail "not installed"

step "binary, dependencies, user, folders"
[ "$(/usr/bin/snstock --version)" = "snstock $version" ] || fail "/usr/bin/snstock --version"
depends=$(dpkg-deb -f "$deb" Depends)
for d in tdsodbc unixodbc libodbc2 libcurl4 libxml2; do
  grep -qE "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
# Depends: exactly the packages of the libraries the binary names (NEEDED),
# plus libcurl (loaded at the first request), the ODBC driver and unixODBC.
owner() {  # the package that ships a library, whichever way /lib is spelt
  local p found
  for p in "$1" "$(readlink -f "$1")" "${1#/usr}" "/usr$1"; do
    found=$(dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$found" ] && { echo "$found"; return 0; }
  done
  return 1
}
needed=""
for soname in $(objdump -p /usr/bin/snstock | awk '$1 == "NEEDED" { print $2 }'); do
  path=$(ldd /usr/bin/snstock | awk -v s="$soname" '$1 == s { print $3 }')
  pkg=$(owner "$path") || fail "no package ships $soname ($path)"
  needed+="$pkg"$'\n'
done
declared=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | grep -vx -e tdsodbc -e unixodbc -e libcurl4 | sort -u)
[ "$declared" = "$(sort -u <<<"${needed%$'\n'}")" ] ||
  fail "Depends ($declared) differs from the libraries' packages ($(sort -u <<<"$needed" | tr '\n' ' '))"
getent passwd snstock | grep -q ':/var/lib/snstock:/usr/sbin/nologin$' || fail "user snstock: $(getent passwd snstock)"
[ "$(stat -c '%U:%G %a' /var/lib/snstock)" = "snstock:snstock 755" ] || fail "/var/lib/snstock: $(stat -c '%U:%G %a' /var/lib/snstock)"
[ "$(stat -c '%U:%G %a' /var/log/snstock)" = "snstock:snstock 750" ] || fail "/var/log/snstock"
[ "$(stat -c '%U:%G %a' /etc/snstock)" = "root:snstock 750" ] || fail "/etc/snstock"
odbcinst -q -d -n FreeTDS >/dev/null || fail "FreeTDS driver not registered"
[ ! -e /etc/systemd/system/multi-user.target.wants/snstock.service ] || fail "the service was enabled"
for f in config.example.toml schema.sql grants.sql OPERATING.md; do
  [ -f "/usr/share/doc/snstock/$f" ] || fail "no /usr/share/doc/snstock/$f"
done
# The operator's first steps, as the service user: without a configuration
# --once says why and exits 1, and leaves nothing owned by anyone else.
set +e
out=$(cd /var/lib/snstock && setpriv --reuid=snstock --regid=snstock --init-groups \
  /usr/bin/snstock --config-dir /etc/snstock --once 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "--once without a configuration exited $rc: $out"
[ -z "$(find /var/lib/snstock -not -user snstock)" ] || fail "files not owned by snstock in /var/lib/snstock"

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  # Prints its findings (unknown keys, bad values, a missing binary) on
  # standard error, even where it exits 0.
  if ! verify=$(systemd-analyze verify /lib/systemd/system/snstock.service 2>&1); then
    fail "systemd-analyze verify: $verify"
  fi
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
else
  step "systemd-analyze verify: skipped (systemd-analyze not available)"
fi

step "reinstall keeps an edited configuration"
printf '# edited by the operator\n[apply]\nthreshold = 7\n' >/etc/snstock/config.toml
chmod 640 /etc/snstock/config.toml && chgrp snstock /etc/snstock/config.toml
dpkg -i "$deb" >/dev/null
grep -q 'threshold = 7' /etc/snstock/config.toml || fail "configuration overwritten by a reinstall"

step "dpkg -r keeps the data"
mkdir -p /var/lib/snstock/doc/request/202601
echo '<answer/>' >/var/lib/snstock/doc/request/202601/20260101000000.xml
echo 'log line' >/var/log/snstock/2026-01-01.log
dpkg -r snstock >/dev/null
[ ! -e /usr/bin/snstock ] || fail "/usr/bin/snstock left after dpkg -r"
[ -f /var/lib/snstock/doc/request/202601/20260101000000.xml ] || fail "archive lost by dpkg -r"
[ -f /var/log/snstock/2026-01-01.log ] || fail "logs lost by dpkg -r"
grep -q 'threshold = 7' /etc/snstock/config.toml || fail "configuration lost by dpkg -r"
getent passwd snstock >/dev/null || fail "user lost by dpkg -r"

step "purge keeps a journal with unstored answers"
mkdir -p /var/lib/snstock/doc/request/pending
echo 'marker' >/var/lib/snstock/doc/request/pending/20260101000000.json
said=$(dpkg --purge snstock 2>&1)
grep -q 'KEEPING /var/lib/snstock' <<<"$said" || fail "purge did not say it keeps the journal: $said"
[ -f /var/lib/snstock/doc/request/pending/20260101000000.json ] || fail "pending journal deleted by purge"
[ ! -e /etc/snstock ] && [ ! -e /var/log/snstock ] || fail "purge left /etc/snstock or /var/log/snstock"

step "purge deletes everything, after saying so"
rm -rf /var/lib/snstock/doc/request/pending
dpkg -i "$deb" >/dev/null
said=$(dpkg --purge snstock 2>&1)
grep -q 'deleting /var/lib/snstock' <<<"$said" || fail "purge did not say what it deletes: $said"
[ ! -e /var/lib/snstock ] || fail "/var/lib/snstock left after purge"
! getent passwd snstock >/dev/null || fail "user snstock left after purge"

step "passed"
