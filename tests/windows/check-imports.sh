#!/usr/bin/env bash
# Fails when a Windows exe imports (directly or delay-loaded) any DLL that
# Windows does not ship itself, so the exe runs on a plain Windows from the exe
# file alone. Usage: check-imports.sh EXE
set -euo pipefail
exe=${1:?usage: check-imports.sh EXE}

# DLLs that every supported Windows (10, 11, Server 2016 and later) has in
# System32 as part of the operating system, never from an installer:
# - kernel32, ntdll, user32, gdi32, advapi32, shell32, ole32, oleaut32, shlwapi,
#   version, userenv, rpcrt4: the core Win32 API;
# - msvcrt: the C runtime MinGW-w64 links against; a system component since XP;
#   ucrtbase and the api-ms-win-crt-* API sets: the Universal CRT, part of
#   Windows 10 and later (vcruntime140 and msvcp140 are NOT: they come with the
#   Visual C++ redistributable, so they stay off this list);
# - ws2_32, iphlpapi, normaliz, wldap32: sockets, interfaces, IDN, LDAP;
# - crypt32, secur32, bcrypt, ncrypt: certificates, Schannel/SSPI, CNG (TLS);
# - odbc32: the ODBC driver manager, shipped with Windows (the drivers are not);
# - dbghelp: stack walking and PDB symbols; a system copy lives in System32.
allowed='^(kernel32|ntdll|user32|gdi32|advapi32|shell32|ole32|oleaut32|shlwapi|version|userenv|rpcrt4|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+|ws2_32|iphlpapi|normaliz|wldap32|crypt32|secur32|bcrypt|ncrypt|odbc32|dbghelp)\.dll$'

[ -f "$exe" ] || { echo "check-imports: $exe: no such file" >&2; exit 2; }
dlls=$(llvm-readobj-16 --coff-imports "$exe" | awk '/^ *Name: / { print $2 }' | sort -fu) ||
  { echo "check-imports: $exe: cannot read its import table" >&2; exit 2; }
[ -n "$dlls" ] || { echo "check-imports: $exe: no imports found; not a Windows exe?" >&2; exit 2; }

bad=0
while read -r dll; do
  if [[ ${dll,,} =~ $allowed ]]; then
    echo "  $dll"
  else
    echo "  $dll  <- not shipped with Windows"
    bad=1
  fi
done <<< "$dlls"
if ((bad)); then
  echo "check-imports: $exe needs DLLs that Windows does not ship" >&2
  exit 1
fi
echo "check-imports: $exe imports only DLLs that Windows ships"
