#!/usr/bin/env bash
# Builds the .deb twice, from two clean clones of the commit checked out, in
# two folders of different depth, with different umasks (0002 and 0077), a
# while apart, and checks that the two packages are the same byte for byte
# (Debian's reproducible-builds criterion). Prints "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/lib.sh
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"; [ -z "${KEEP:-}" ] || echo "kept $tmp"' EXIT
trap 'exit 1' INT TERM HUP

commit=$(git rev-parse --verify HEAD) || abort "a git checkout"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "note: the checkout has uncommitted changes; the clones build $commit without them"
build_one() {  # build_one DIR UMASK
  local dir=$1
  git clone -q --no-local "$PWD" "$dir/src" && git -C "$dir/src" checkout -q --detach "$commit" || return 1
  (umask "$2" && cd "$dir/src" &&
     timeout 600 cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF \
       -DCMAKE_INSTALL_PREFIX=/usr ${QIR_AGENT_VERSION:+-DQIR_AGENT_VERSION="$QIR_AGENT_VERSION"} &&
     timeout 900 cmake --build build/package -j 4 &&
     cd build/package && timeout 300 cpack -G DEB) >"$dir/build.log" 2>&1
}
mkdir -p "$tmp/a" "$tmp/b/one/two"
build_one "$tmp/a" 0002 & a=$!
sleep 2  # another second on every clock the build reads
build_one "$tmp/b/one/two" 0077 & b=$!
wait "$a"; ra=$?
wait "$b"; rb=$?
[ "$ra" -eq 0 ] || { tail -n 30 "$tmp/a/build.log"; abort "the first clone builds its .deb"; }
[ "$rb" -eq 0 ] || { tail -n 30 "$tmp/b/one/two/build.log"; abort "the second clone builds its .deb"; }
deb_a=$(ls "$tmp"/a/src/build/package/qir-agent_*.deb)
deb_b=$(ls "$tmp"/b/one/two/src/build/package/qir-agent_*.deb)
sum_a=$(sha256sum <"$deb_a" | cut -c1-16) sum_b=$(sha256sum <"$deb_b" | cut -c1-16)
if cmp -s "$deb_a" "$deb_b"; then
  pass "two clean builds of $commit give the same .deb, byte for byte ($(basename "$deb_a"), sha256 $sum_a…)"
else
  fail "two clean builds of $commit give the same .deb (sha256 $sum_a… and $sum_b…)"
  command -v diffoscope >/dev/null && diffoscope "$deb_a" "$deb_b" | head -n 60
  diff <(dpkg-deb --contents "$deb_a") <(dpkg-deb --contents "$deb_b") | head -n 20
fi
epoch=$(git log -1 --format=%ct "$commit")
check "every member is stamped with the commit's time ($(date -u -d "@$epoch" +%FT%TZ))" \
  test -z "$(dpkg-deb --fsys-tarfile "$deb_a" | tar -tv --full-time --utc | grep -v " $(date -u -d "@$epoch" '+%F %T') ")"
check "its directories are 0755 though built with umask 0077" \
  test -z "$(dpkg-deb --contents "$deb_b" | awk '/^d/ && $1 != "drwxr-xr-x"')"
summary
[ "$failed" -eq 0 ]
