#!/usr/bin/env bash
# Installs the Debian package on this machine as an operator would and takes
# it away again: dpkg -i plus apt-get -f install, the binary, user and folders
# in place, the unit verified and its exposure rated at most 2.5 by
# systemd-analyze (where it runs), the service
# neither enabled nor started, lintian's verdict, the database password
# reaching the database (the stand-in) from a systemd credential alone, a
# wrong password and an unreadable configuration each naming their fix, an
# edited configuration surviving a reinstall, dpkg -r keeping the data and
# taking the unit's enable link away, and dpkg --purge keeping the answer
# archive but otherwise deleting everything. Whatever the test installed is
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
standin=${SNSTOCK_STANDIN:-build/tools/sqlserver-standin/sqlserver-standin}

fail() { echo "package test: FAIL: $*" >&2; exit 1; }
step() { echo "package test: $*"; }

before=$(mktemp)
dpkg-query -W -f='${Package}\n' | sort >"$before"
cleanup() {
  dpkg --purge snstock >/dev/null 2>&1 || true
  getent passwd snstock >/dev/null && userdel snstock >/dev/null 2>&1 || true
  getent group snstock >/dev/null && groupdel snstock >/dev/null 2>&1 || true
  rm -rf /var/lib/snstock /var/log/snstock /etc/snstock
  [ -n "${standin_pid:-}" ] && kill "$standin_pid" 2>/dev/null || true
  [ -n "${scratch:-}" ] && rm -rf "$scratch"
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
# Depends: exactly the packages of the libraries the binary names (NEEDED,
# libcurl among them), plus the ODBC driver, unixODBC and adduser (the
# service user).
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
declared=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | grep -vx -e tdsodbc -e unixodbc -e adduser | sort -u)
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
for f in snstock-rules.yml snstock-dashboard.json; do
  [ -f "/usr/share/snstock/monitoring/$f" ] || fail "no /usr/share/snstock/monitoring/$f"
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
  # Every sandboxing option the service's work allows: an exposure of 2.5
  # at most ("OK"), as systemd rates it.
  step "systemd-analyze security: exposure at most 2.5"
  if ! security=$(systemd-analyze security --offline=yes --threshold=25 /lib/systemd/system/snstock.service 2>&1); then
    fail "systemd-analyze security rates the unit above 2.5: $(grep -E 'Overall|✗' <<<"$security")"
  fi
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

step "lintian"
if command -v lintian >/dev/null; then
  lint=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  ! grep -q '^E:' <<<"$lint" || fail "lintian reports errors: $lint"
  [ -z "$lint" ] || echo "$lint"
else
  step "lintian: skipped (not installed)"
fi

step "a database password given only as a credential reaches the database"
if [ -x "$standin" ]; then
  scratch=$(mktemp -d)
  chmod 755 "$scratch"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # The login goes only over verified TLS: a CA of the test's own signs the
  # stand-in's certificate, and the configuration names it in caFile.
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$scratch/ext.cnf"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$scratch/ca.key" \
    -out "$scratch/ca.pem" -days 2 -subj "/CN=package test CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$scratch/server.key" \
    -out "$scratch/server.csr" -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$scratch/server.csr" -CA "$scratch/ca.pem" -CAkey "$scratch/ca.key" -CAcreateserial \
    -out "$scratch/server.pem" -days 2 -extfile "$scratch/ext.cnf" 2>/dev/null
  chmod 644 "$scratch/ca.pem"
  "$standin" --listen "127.0.0.1:$port" --database "$scratch/stock.db" --user sa \
    --password 'Cred;ential}1' --init sql/schema.sql --tls-cert "$scratch/server.pem" \
    --tls-key "$scratch/server.key" >"$scratch/standin.log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  printf '[apply]\nthreshold = 1\n[database.default]\ntype = "mssql"\nhost = "127.0.0.1"\nport = "%s"\nuser = "sa"\nname = "snstock"\ncaFile = "%s"\n' \
    "$port" "$scratch/ca.pem" >/etc/snstock/config.toml
  chgrp snstock /etc/snstock/config.toml && chmod 640 /etc/snstock/config.toml
  # What LoadCredential= gives the service: a folder only it can read.
  install -d -o snstock -g snstock -m 0500 "$scratch/credentials"
  printf 'Cred;ential}1\n' >"$scratch/credentials/db-pass"
  chown snstock:snstock "$scratch/credentials/db-pass" && chmod 400 "$scratch/credentials/db-pass"
  set +e
  out=$(cd /var/lib/snstock && CREDENTIALS_DIRECTORY=$scratch/credentials setpriv --reuid=snstock \
    --regid=snstock --init-groups /usr/bin/snstock --config-dir /etc/snstock --once 2>&1)
  rc=$?
  set -e
  # No product is active: a run that logged in and read them ends cleanly;
  # without the credential the login is refused.
  [ "$rc" -eq 0 ] || fail "--once with the credential exited $rc: $out"
  ! grep -q 'Cred;ential' <<<"$out" || fail "the password is in the output"
  out=$(cd /var/lib/snstock && setpriv --reuid=snstock --regid=snstock --init-groups \
    /usr/bin/snstock --config-dir /etc/snstock --once 2>&1) && fail "--once without the credential logged in: $out"

  step "the operator's first two mistakes each name their fix"
  # A wrong password in the password file: the refusal names the file.
  printf 'Wrong;password1\n' >/etc/snstock/db-pass
  chgrp snstock /etc/snstock/db-pass && chmod 640 /etc/snstock/db-pass
  printf 'passFile = "/etc/snstock/db-pass"\n' >>/etc/snstock/config.toml
  for command in --once --check; do
    out=$(cd /var/lib/snstock && setpriv --reuid=snstock --regid=snstock --init-groups \
      /usr/bin/snstock --config-dir /etc/snstock "$command" 2>&1) && fail "$command with a wrong password passed: $out"
    grep -qF 'the password comes from passFile (/etc/snstock/db-pass)' <<<"$out" ||
      fail "$command does not name the password file: $out"
    ! grep -q 'Wrong;password1' <<<"$out" || fail "the password is in the output"
  done
  # A configuration the service's user cannot read: the user, the owner and
  # the mode it needs. Found without --config-dir.
  chmod 600 /etc/snstock/config.toml
  set +e
  out=$(cd /var/lib/snstock && setpriv --reuid=snstock --regid=snstock --init-groups /usr/bin/snstock --once 2>&1)
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "--once with an unreadable configuration exited $rc: $out"
  grep -qF '/etc/snstock/config.toml": Permission denied; the user snstock must be able to read it (it is root:snstock, mode 600; e.g. owner root:snstock, mode 640)' <<<"$out" ||
    fail "--once does not say what the configuration needs: $out"
  rm -f /etc/snstock/db-pass
  kill "$standin_pid"; wait "$standin_pid" 2>/dev/null || true; standin_pid=""
  rm -f /etc/snstock/config.toml
else
  step "credential: skipped (no $standin; scripts/setup builds it)"
fi

step "the unit starts with any configuration format"
grep -q '^ConditionPathExists=|/etc/snstock/config.yaml$' /lib/systemd/system/snstock.service ||
  fail "the unit does not start with config.yaml"

step "reinstall keeps an edited configuration"
printf '# edited by the operator\n[apply]\nthreshold = 7\n' >/etc/snstock/config.toml
chmod 640 /etc/snstock/config.toml && chgrp snstock /etc/snstock/config.toml
dpkg -i "$deb" >/dev/null
grep -q 'threshold = 7' /etc/snstock/config.toml || fail "configuration overwritten by a reinstall"

step "dpkg -r keeps the data and takes the enable link away"
mkdir -p /var/lib/snstock/doc/request/202601
echo '<answer/>' >/var/lib/snstock/doc/request/202601/20260101000000.xml
echo 'log line' >/var/log/snstock/2026-01-01.log
# The operator enables the service (systemctl enable, done offline).
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf /lib/systemd/system/snstock.service /etc/systemd/system/multi-user.target.wants/snstock.service
dpkg -r snstock >/dev/null
[ ! -e /usr/bin/snstock ] || fail "/usr/bin/snstock left after dpkg -r"
[ ! -L /etc/systemd/system/multi-user.target.wants/snstock.service ] || fail "enable link left after dpkg -r"
[ -f /var/lib/snstock/doc/request/202601/20260101000000.xml ] || fail "archive lost by dpkg -r"
[ -f /var/log/snstock/2026-01-01.log ] || fail "logs lost by dpkg -r"
grep -q 'threshold = 7' /etc/snstock/config.toml || fail "configuration lost by dpkg -r"
getent passwd snstock >/dev/null || fail "user lost by dpkg -r"

step "purge keeps the answer archive and says how to remove it"
mkdir -p /var/lib/snstock/doc/request/pending /var/lib/snstock/doc/request/failed /var/lib/snstock/logs
echo 'marker' >/var/lib/snstock/doc/request/pending/20260101000000.json
echo 'marker' >/var/lib/snstock/doc/request/failed/20251201000000.json
echo 'log' >/var/lib/snstock/logs/old.log
said=$(dpkg --purge snstock 2>&1)
grep -q 'KEEPING /var/lib/snstock/doc/request' <<<"$said" || fail "purge did not say it keeps the archive: $said"
grep -q 'rm -rf /var/lib/snstock' <<<"$said" || fail "purge did not say how to remove the archive: $said"
for f in 202601/20260101000000.xml pending/20260101000000.json failed/20251201000000.json; do
  [ -f "/var/lib/snstock/doc/request/$f" ] || fail "purge deleted doc/request/$f"
done
[ ! -e /var/lib/snstock/logs ] || fail "purge left /var/lib/snstock/logs"
[ ! -e /etc/snstock ] && [ ! -e /var/log/snstock ] || fail "purge left /etc/snstock or /var/log/snstock"
[ ! -e /etc/systemd/system/multi-user.target.wants/snstock.service ] || fail "purge left the enable link"

step "purge without an archive deletes everything, after saying so"
rm -rf /var/lib/snstock/doc
dpkg -i "$deb" >/dev/null
said=$(dpkg --purge snstock 2>&1)
grep -q 'deleting /var/lib/snstock' <<<"$said" || fail "purge did not say what it deletes: $said"
[ ! -e /var/lib/snstock ] || fail "/var/lib/snstock left after purge"
! getent passwd snstock >/dev/null || fail "user snstock left after purge"

step "passed"
