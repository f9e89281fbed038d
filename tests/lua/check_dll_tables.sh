#!/usr/bin/env bash
# Checks the library's import and export tables. Exactly the library's entries
# are exported: the Lua module's, the file exchange's two, and the C API's
# functions that include/quav_chat.h declares. The DLL imports only Windows
# system DLLs (the C++ runtime is linked in). Usage: check_dll_tables.sh LIB
# [tls]; LIB is the DLL or (exports only) the Linux shared object; a TLS DLL
# (second argument "tls") may also import Schannel's secur32.dll and
# crypt32.dll.
set -euo pipefail
lib=$1
header=$(dirname "$0")/../../include/quav_chat.h
expected=$( { printf '%s\n' luaopen_quav_chat_net quav_ipc_start quav_ipc_stop
              sed -n 's/^QUAV_CHAT_API .*\b\(quav_chat_[a-z_]*\)(.*/\1/p' "$header"; } | sort)
status=0
case $lib in
  *.so)
    exports=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort) ;;
  *)
    dump=$(x86_64-w64-mingw32-objdump -p "$lib")
    imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    allowed=" kernel32.dll msvcrt.dll user32.dll gdi32.dll imm32.dll ws2_32.dll advapi32.dll "
    if [ "${2:-}" = tls ]; then
      allowed="$allowed secur32.dll crypt32.dll "
    fi
    for name in $imports; do
      case "$allowed" in *" $name "*) ;; *) echo "unexpected import: $name"; status=1 ;; esac
    done
    echo "imports: $(echo $imports)"
    exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[\s*[0-9]*\] //p' | sort) ;;
esac
if [ "$exports" != "$expected" ]; then
  echo "exports differ:"; printf '%s\n' "$exports"; status=1
fi
echo "exports: $(echo $exports)"
exit $status
