#!/usr/bin/env bash
# Builds the .deb and the container image twice, from two clean clones of the
# commit checked out, in two folders of different depth, with different
# umasks (0002 and 0077), a while apart, and checks that the two packages are
# the same byte for byte (Debian's reproducible-builds criterion), and that
# the two images are too: each clone's scripts/image.sh builds into a podman
# storage of its own (a throwaway folder, so nothing is shared between the
# builds and no one else's images are touched), pushes the manifest list and
# both images into an OCI layout, and the two layouts must be the same, file
# for file, so the same manifest-list digest. Prints "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/lib.sh
tmp=$(mktemp -d)
cleanup() {
  local d
  if [ -z "${KEEP:-}" ]; then
    # A rootless podman's storage holds files of other user IDs.
    if [ "$(id -u)" -ne 0 ]; then
      for d in "$tmp"/a "$tmp"/b/one/two; do
        [ ! -d "$d/storage" ] || CONTAINERS_STORAGE_CONF=$d/storage.conf podman unshare rm -rf "$d/storage"
      done
    fi
    rm -rf "$tmp"
  else
    echo "kept $tmp"
  fi
}
trap cleanup EXIT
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
     cd build/package && timeout 300 cpack -G DEB) >"$dir/build.log" 2>&1 || return 1
  # The image, in a podman storage of this build's own (vfs: no mounts).
  printf '[storage]\ndriver = "vfs"\ngraphroot = "%s"\nrunroot = "%s"\n' \
    "$dir/storage/graph" "$dir/storage/run" >"$dir/storage.conf"
  (umask "$2" && cd "$dir/src" && export CONTAINERS_STORAGE_CONF=$dir/storage.conf &&
     timeout 900 scripts/image.sh >"$dir/image.tag" &&
     timeout 300 podman manifest push --all --format oci "$(tail -n 1 "$dir/image.tag")" "oci:$dir/oci:image") \
    >"$dir/image.log" 2>&1
}
mkdir -p "$tmp/a" "$tmp/b/one/two"
build_one "$tmp/a" 0002 & a=$!
sleep 2  # another second on every clock the build reads
build_one "$tmp/b/one/two" 0077 & b=$!
wait "$a"; ra=$?
wait "$b"; rb=$?
[ "$ra" -eq 0 ] || { tail -n 30 "$tmp/a/build.log" "$tmp/a/image.log"; abort "the first clone builds its .deb and image"; }
[ "$rb" -eq 0 ] || { tail -n 30 "$tmp/b/one/two/build.log" "$tmp/b/one/two/image.log"; abort "the second clone builds its .deb and image"; }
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
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "$commit")}
check "every member is stamped with the commit's time ($(date -u -d "@$epoch" +%FT%TZ))" \
  test -z "$(dpkg-deb --fsys-tarfile "$deb_a" | tar -tv --full-time --utc | grep -v " $(date -u -d "@$epoch" '+%F %T') ")"
check "its directories are 0755 though built with umask 0077" \
  test -z "$(dpkg-deb --contents "$deb_b" | awk '/^d/ && $1 != "drwxr-xr-x"')"

# --- the image ------------------------------------------------------------------
oci_a=$tmp/a/oci oci_b=$tmp/b/one/two/oci
index_digest() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$1/index.json"; }
list_a=$(index_digest "$oci_a") list_b=$(index_digest "$oci_b")
check "two clean builds of $commit give the same image manifest list ($list_a and $list_b)" \
  test -n "$list_a" -a "$list_a" = "$list_b"
if diff -r "$oci_a" "$oci_b" >"$tmp/oci.diff"; then
  pass "and the same OCI layout, file for file: the list, both images' manifests, configs and layers ($(find "$oci_a/blobs" -type f | wc -l) blobs)"
else
  fail "and the same OCI layout, file for file"; head -n 20 "$tmp/oci.diff"
fi
# One build's images, read from its layout: no time but SOURCE_DATE_EPOCH.
python3 - "$oci_a" "$list_a" "$epoch" >"$tmp/image.checks" <<'EOF'
import io, json, os, sys, tarfile, time
root, digest, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
blob = lambda d: open(os.path.join(root, "blobs", *d.split(":")), "rb").read()
stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
index = json.loads(blob(digest))
arches = [m["platform"]["architecture"] for m in index["manifests"]]
print(("ok: " if arches == ["amd64", "arm64"] else "FAIL: ") + f"the list's entries in a fixed order, amd64 then arm64 (got {arches})")
for m in index["manifests"]:
    arch = m["platform"]["architecture"]
    manifest = json.loads(blob(m["digest"]))
    config = json.loads(blob(manifest["config"]["digest"]))
    ok = config.get("created", "").startswith(stamp[:-1])
    print(("ok: " if ok else "FAIL: ") + f"{arch}: the config's created is SOURCE_DATE_EPOCH, {stamp} (got {config.get('created')})")
    print(("ok: " if not config.get("history") else "FAIL: ") + f"{arch}: no build history (got {len(config.get('history') or [])} entries)")
    label = (config.get("config") or {}).get("Labels", {}).get("org.opencontainers.image.created")
    print(("ok: " if label == stamp else "FAIL: ") + f"{arch}: label created {label}")
    times = set()
    for layer in manifest["layers"]:
        with tarfile.open(fileobj=io.BytesIO(blob(layer["digest"]))) as t:
            times |= {int(e.mtime) for e in t.getmembers()}
    print(("ok: " if times == {epoch} else "FAIL: ") + f"{arch}: every layer entry's mtime is SOURCE_DATE_EPOCH (got {sorted(times)})")
EOF
results "image: " <"$tmp/image.checks"
summary
[ "$failed" -eq 0 ]
