#!/usr/bin/env bash
# Checks the DLL's import and export tables: only Windows system DLLs are
# imported (the C++ runtime is linked in), and exactly the three entries are
# exported. Usage: check_dll_tables.sh DLL [tls]; a TLS build (second
# argument "tls") may also import Schannel's secur32.dll and crypt32.dll.
set -euo pipefail
dll=$1
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
allowed=" kernel32.dll msvcrt.dll user32.dll gdi32.dll ws2_32.dll advapi32.dll "
if [ "${2:-}" = tls ]; then
  allowed="$allowed secur32.dll crypt32.dll "
fi
status=0
for name in $imports; do
  case "$allowed" in *" $name "*) ;; *) echo "unexpected import: $name"; status=1 ;; esac
done
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[\s*[0-9]*\] //p' | sort)
expected=$(printf '%s\n' luaopen_quav_chat_net quav_ipc_start quav_ipc_stop)
if [ "$exports" != "$expected" ]; then
  echo "exports differ:"; printf '%s\n' "$exports"; status=1
fi
echo "imports: $(echo $imports)"
echo "exports: $(echo $exports)"
exit $status
