#!/usr/bin/env python3
"""Checks an image's SBOM (deploy/test-image.sh runs it on each architecture's
image, mounted): the SPDX 2.3 document at /usr/share/doc/qir-agent/
qir-agent.spdx.json and the dpkg records under /var/lib/dpkg/status.d.

  check-sbom.py ROOT VERSION EPOCH PACKAGE...

PACKAGE are the Debian packages the image must name (as dpkg-query knows
them); their versions are asked of dpkg here. Prints "ok: ..." / "FAIL: ...".
"""
import hashlib
import json
import os
import subprocess
import sys
import time


def result(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    return ok


def dpkg(pkg, field):
    return subprocess.run(["dpkg-query", "-W", "-f", "${%s}" % field, pkg],
                          check=True, capture_output=True, text=True).stdout


def record(path):
    fields = {}
    with open(path) as f:
        for line in f:
            if line[:1] not in (" ", "\t") and ":" in line:
                k, _, v = line.partition(":")
                fields[k] = v.strip()
    return fields


def main():
    root, version, epoch, pkgs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    path = os.path.join(root, "usr/share/doc/qir-agent/qir-agent.spdx.json")
    if not result(os.path.isfile(path), "SBOM at /usr/share/doc/qir-agent/qir-agent.spdx.json"):
        return
    try:
        with open(path) as f:
            doc = json.load(f)
    except ValueError as e:
        result(False, f"SBOM is valid JSON ({e})")
        return
    result(True, "SBOM is valid JSON")
    result(doc.get("spdxVersion") == "SPDX-2.3" and doc.get("dataLicense") == "CC0-1.0"
           and doc.get("SPDXID") == "SPDXRef-DOCUMENT",
           f"SBOM is an SPDX 2.3 document ({doc.get('spdxVersion')})")
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    created = doc.get("creationInfo", {}).get("created")
    result(created == stamp, f"SBOM created is SOURCE_DATE_EPOCH, {stamp} (got {created})")
    result(str(doc.get("documentNamespace", "")).startswith("https://"), "SBOM has a document namespace")
    elements = [p["SPDXID"] for p in doc.get("packages", [])] + [f["SPDXID"] for f in doc.get("files", [])]
    known = set(elements) | {"SPDXRef-DOCUMENT"}
    dangling = [r for r in doc.get("relationships", [])
                if r.get("spdxElementId") not in known or r.get("relatedSpdxElement") not in known]
    result(len(elements) == len(set(elements)) and not dangling,
           f"SBOM: unique SPDX IDs, every relationship between known elements ({len(dangling)} dangling)")
    described = [r["relatedSpdxElement"] for r in doc.get("relationships", [])
                 if r.get("spdxElementId") == "SPDXRef-DOCUMENT" and r.get("relationshipType") == "DESCRIBES"]
    result(len(described) == 1, "SBOM describes one element, the image")

    by_name = {p["name"]: p for p in doc.get("packages", [])}
    agent = by_name.get("qir-agent", {})
    result(agent.get("versionInfo") == version, f"SBOM names qir-agent {version} (got {agent.get('versionInfo')})")
    for pkg in pkgs:
        name, want = dpkg(pkg, "Package"), dpkg(pkg, "Version")
        got = by_name.get(name, {}).get("versionInfo")
        result(got == want, f"SBOM names {name} {want}, as dpkg reports it (got {got})")
        purls = [r["referenceLocator"] for r in by_name.get(name, {}).get("externalRefs", [])
                 if r.get("referenceType") == "purl"]
        result(len(purls) == 1 and purls[0].startswith(f"pkg:deb/debian/"), f"SBOM: {name} has a purl ({purls})")
        entry = os.path.join(root, "var/lib/dpkg/status.d", name)
        fields = record(entry) if os.path.isfile(entry) else {}
        result(fields.get("Package") == name and fields.get("Version") == want
               and fields.get("Architecture") == dpkg(pkg, "Architecture"),
               f"/var/lib/dpkg/status.d/{name}: dpkg's record, version {fields.get('Version')}")
    names = {dpkg(p, "Package") for p in pkgs} | {"qir-agent", "qir-agent-image"}
    debs = {p["name"] for p in doc.get("packages", []) if p.get("primaryPackagePurpose") != "SOURCE"}
    result(debs == names, f"SBOM names no other binary package (extra: {sorted(debs - names)})")
    for f in doc.get("files", []):
        name = f["fileName"]
        with open(os.path.join(root, name), "rb") as data:
            real = hashlib.sha256(data.read()).hexdigest()
        sha = [c["checksumValue"] for c in f.get("checksums", []) if c["algorithm"] == "SHA256"]
        result(sha == [real], f"SBOM: the SHA-256 of {name} is the image's file's")
    result(sorted(f["fileName"] for f in doc.get("files", [])) == ["./etc/services", "./usr/bin/qir-agent"],
           "SBOM lists the image's two program files, /etc/services and /usr/bin/qir-agent")


if __name__ == "__main__":
    main()
