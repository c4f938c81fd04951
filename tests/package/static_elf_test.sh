#!/usr/bin/env bash
# The plugin needs nothing from the host's C library: its program headers name no
# interpreter, its dynamic section no needed library, and it is position-independent
# (type DYN: -static-pie), so the kernel still places it at a random address.
#   static_elf_test.sh PROGRAM [READELF]
set -euo pipefail

program=$1
readelf=${2:-readelf}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

headers=$("$readelf" -hlW "$program")
dynamic=$("$readelf" -dW "$program")

grep -q 'Type: *DYN' <<<"$headers" || fail "$program is not position-independent:
$(grep 'Type:' <<<"$headers")"
if grep -q 'INTERP' <<<"$headers"; then
  fail "$program asks for a program interpreter:
$(grep -A1 INTERP <<<"$headers")"
fi
if grep -q '(NEEDED)' <<<"$dynamic"; then
  fail "$program needs shared libraries:
$(grep '(NEEDED)' <<<"$dynamic")"
fi
echo "$program: no interpreter, no needed library, position-independent"
