#!/usr/bin/env bash
# check-hardening.sh EXECUTABLE [--static] [--no-fortify]
# Reads an executable with readelf and prints one "ok: …" or "FAIL: …" line
# per hardening property: a position-independent executable, full RELRO
# (GNU_RELRO with BIND_NOW), a stack that is not executable, stack-protector
# and fortified libc symbols. --static: also no interpreter and no shared
# library. --no-fortify: a sanitizer build, which has no fortified calls.
# The symbol checks need the symbols: give an unstripped file, or a dynamic
# one (whose imports stay in .dynsym). Exits non-zero on any failure.
set -uo pipefail
file=${1:?usage: check-hardening.sh EXECUTABLE [--static] [--no-fortify]}
shift
static="" fortify=yes
for arg; do
  case $arg in
    --static) static=yes ;;
    --no-fortify) fortify="" ;;
    *) echo "check-hardening: unknown option $arg" >&2; exit 2 ;;
  esac
done
[ -f "$file" ] || { echo "FAIL: $file exists"; exit 1; }

failed=0
result() {  # result DESCRIPTION STATUS
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAIL: $1"; failed=1; fi
}
header=$(readelf -hW "$file") dynamic=$(readelf -dW "$file") segments=$(readelf -lW "$file")
symbols=$(readelf -sW "$file")
name="$(basename "$file") ($(sed -n 's/^ *Machine: *//p' <<<"$header"))"

grep -q 'Type: *DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic"
result "$name is a position-independent executable (DYN, PIE)" $?
grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
result "$name binds every symbol at start-up (BIND_NOW)" $?
grep -q 'GNU_RELRO' <<<"$segments"
result "$name has a read-only relocation segment (GNU_RELRO)" $?
stack=$(awk '$1 == "GNU_STACK" { print $(NF - 1) }' <<<"$segments")
[ -n "$stack" ] && [[ $stack != *E* ]]
result "$name has a stack that is not executable (GNU_STACK ${stack:-missing})" $?
if [ -n "$static" ]; then
  ! grep -q 'INTERP' <<<"$segments" && ! grep -q '(NEEDED)' <<<"$dynamic"
  result "$name is static: no interpreter, no shared library" $?
fi
grep -Eq ' __stack_chk_fail(@|$)' <<<"$symbols"
result "$name has stack-protector checks (__stack_chk_fail)" $?
if [ -n "$fortify" ]; then
  fortified=$(grep -Eo ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" | grep -v '__stack_chk' | tr -d ' @' | sort -u | tr '\n' ' ' | sed 's/ $//')
  [ -n "$fortified" ]
  result "$name calls fortified libc functions (${fortified:-none})" $?
fi
exit "$failed"
