#!/usr/bin/env bash
# Runs a command with a trust store of its own: nothing but CA (a PEM file)
# trusted, or nothing of ours at all (none).
#
# Usage: run_trust_case.sh native|wine CA|none -- COMMAND [ARGS...]
#
# native: OpenSSL's default store becomes SSL_CERT_FILE, a file holding CA or
#   nothing, and an empty SSL_CERT_DIR, so the system's CAs are out of play.
# wine: COMMAND runs in a private copy of the Wine prefix (WINEPREFIX, else
#   build/deps/wineprefix), so the shared prefix never changes; CA goes into
#   the copy's LocalMachine Root store by importing CA's .reg (CA with .reg for
#   .pem, made by make_certs.sh). The copy's wineserver ends with the run and
#   the copy is removed.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
mode=$1 ca=$2
shift 2
[ "${1:-}" = "--" ] && shift

work=$(mktemp -d "${TMPDIR:-/tmp}/quav-trust.XXXXXX")
cleanup() {
  if [ "$mode" = wine ] && [ -d "$work/prefix" ]; then WINEPREFIX=$work/prefix wineserver -k 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

case $mode in
native)
  mkdir "$work/certs"
  if [ "$ca" = none ]; then : > "$work/trusted.pem"; else cp "$ca" "$work/trusted.pem"; fi
  export SSL_CERT_FILE=$work/trusted.pem SSL_CERT_DIR=$work/certs
  ;;
wine)
  cp -a "${WINEPREFIX:-$root/build/deps/wineprefix}" "$work/prefix"
  export WINEPREFIX=$work/prefix WINEDEBUG=-all
  if [ "$ca" != none ]; then
    "$root/scripts/wine-run" reg import "${ca%.pem}.reg" >/dev/null 2>&1 </dev/null ||
      { echo "run_trust_case.sh: could not import ${ca%.pem}.reg" >&2; exit 1; }
  fi
  ;;
*)
  echo "run_trust_case.sh: mode native or wine, got $mode" >&2
  exit 1
  ;;
esac

"$@"
