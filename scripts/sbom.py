#!/usr/bin/env python3
"""Writes the SBOM of one architecture's image (scripts/image.sh runs it).

The Debian packages are the ones whose files are in the image: those that own
a file the agent's static link read (the linker's --dependency-file, mapped
with `dpkg -S`) and netbase, whose /etc/services the image carries. Every
version and field is read from dpkg here and now (dpkg-query). Writes, under
ROOT (the image's files):

  usr/share/doc/qir-agent/qir-agent.spdx.json   SPDX 2.3, JSON
  var/lib/dpkg/status.d/PACKAGE                 dpkg's record of each package
  var/lib/dpkg/status.d/netbase.md5sums         the netbase file in the image

The per-package records are the layout distroless images use, which CVE
scanners read as they read /var/lib/dpkg/status. Nothing here depends on the
time or the folder: SPDX's "created" is SOURCE_DATE_EPOCH, and the document
namespace ends with a digest of the document's own content.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

SPDX_PATH = "usr/share/doc/qir-agent/qir-agent.spdx.json"
STATUS_DIR = "var/lib/dpkg/status.d"


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def link_inputs(path):
    """The absolute paths in the linker's make-style dependency file."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    # The first rule's prerequisites; the empty rules after it name them again.
    rule = text.split("\n\n")[0]
    _, _, deps = rule.partition(": ")
    return sorted({os.path.realpath(p) for p in deps.split() if p.startswith("/")})


def owners(paths):
    """dpkg -S: the package (name:arch as dpkg prints it) owning each path."""
    found = {}
    for path in paths:
        out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        pkg = None
        for line in out.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            name, _, owned = line.partition(": ")
            if owned == path:
                pkg = name.split(",")[0].strip()
        if pkg is None:
            sys.exit(f"sbom: no Debian package owns {path}, which the link read")
        found.setdefault(pkg, []).append(path)
    return found


FIELDS = ["Package", "Architecture", "Version", "source:Package", "source:Version",
          "Maintainer", "Built-Using", "Homepage", "binary:Package"]


def query(pkg):
    fmt = "\\n".join("${%s}" % f for f in FIELDS) + "\\n"
    values = run("dpkg-query", "-W", "-f", fmt, pkg).split("\n")
    return dict(zip(FIELDS, values))


def status_record(pkg):
    """dpkg's status paragraph, less the conffiles the image does not carry."""
    out, skip = [], False
    for line in run("dpkg-query", "-s", pkg).splitlines():
        if line[:1] in (" ", "\t"):
            if not skip:
                out.append(line)
            continue
        skip = line.startswith("Conffiles:")
        if not skip:
            out.append(line)
    return "\n".join(out) + "\n"


def purl(name, version, arch, distro):
    q = urllib.parse.quote
    return f"pkg:deb/debian/{q(name)}@{q(version, safe='')}?arch={arch}&distro={distro}"


def digests(path):
    with open(path, "rb") as f:
        data = f.read()
    return {"SHA1": hashlib.sha1(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest(),
            "MD5": hashlib.md5(data).hexdigest()}


def spdx_id(kind, name):
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True, help="the image's files, written under here")
    ap.add_argument("--arch", required=True, help="the image's Debian architecture")
    ap.add_argument("--version", required=True)
    ap.add_argument("--epoch", required=True, type=int, help="SOURCE_DATE_EPOCH")
    ap.add_argument("--link-inputs", required=True)
    ap.add_argument("--agent", required=True, help="the agent as the image holds it")
    ap.add_argument("--services", required=True, help="/etc/services as the image holds it")
    ap.add_argument("--copyright", required=True)
    ap.add_argument("--licence", required=True, help="the agent's SPDX licence expression")
    ap.add_argument("--source", default="", help="where the source is (an http(s) URL), if known")
    ap.add_argument("--revision", default="")
    a = ap.parse_args()

    distro = "debian-" + run("sh", "-c", '. /etc/os-release && echo "$VERSION_ID"').strip()
    libs = owners(link_inputs(a.link_inputs))
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(a.epoch))
    with open(a.copyright) as f:
        copyright_text = f.read()
    holder = next((l.strip() for l in copyright_text.splitlines() if l.startswith("Copyright")), "NOASSERTION")

    image_id = "SPDXRef-Image"
    agent_id = "SPDXRef-Package-qir-agent"
    packages = [{
        "SPDXID": image_id,
        "name": "qir-agent-image",
        "versionInfo": a.version,
        "primaryPackagePurpose": "CONTAINER",
        "supplier": "Organization: The qir-agent developers",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "comment": f"The qir-agent container image for linux/{a.arch}, FROM scratch.",
    }, {
        "SPDXID": agent_id,
        "name": "qir-agent",
        "versionInfo": a.version,
        "primaryPackagePurpose": "APPLICATION",
        "supplier": "Organization: The qir-agent developers",
        "downloadLocation": a.source or "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": a.licence,
        "licenseDeclared": a.licence,
        "copyrightText": holder,
        **({"sourceInfo": f"git revision {a.revision}"} if a.revision else {}),
        "comment": "Linked statically: the Debian packages it STATIC_LINKs are in the binary.",
    }]
    files = []
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": image_id},
        {"spdxElementId": image_id, "relationshipType": "CONTAINS", "relatedSpdxElement": agent_id},
    ]

    def add_file(name, path, owner):
        fid = spdx_id("File", name)
        sums = digests(path)
        files.append({
            "SPDXID": fid, "fileName": "./" + name,
            "checksums": [{"algorithm": k, "checksumValue": sums[k]} for k in ("SHA1", "SHA256")],
            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
        relationships.append({"spdxElementId": image_id, "relationshipType": "CONTAINS", "relatedSpdxElement": fid})
        relationships.append({"spdxElementId": fid, "relationshipType": "GENERATED_FROM" if owner == agent_id
                              else "CONTAINED_BY", "relatedSpdxElement": owner})
        return sums

    sources = {}

    def add_deb(pkg, relation, subject, comment):
        f = query(pkg)
        pid = spdx_id("Package-deb", f["Package"])
        src = f"{f['source:Package']} {f['source:Version']}"
        refs = [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                 "referenceLocator": purl(f["Package"], f["Version"], f["Architecture"], distro)
                 + (f"&upstream={urllib.parse.quote(f['source:Package'])}"
                    if f["source:Package"] != f["Package"] else "")}]
        info = f"Debian binary package built from source package {src}"
        if f["Built-Using"]:
            info += f"; Built-Using: {f['Built-Using']}"
        packages.append({
            "SPDXID": pid, "name": f["Package"], "versionInfo": f["Version"],
            "supplier": f"Organization: Debian ({f['Maintainer']})" if f["Maintainer"] else "Organization: Debian",
            "originator": "Organization: Debian",
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            **({"homepage": f["Homepage"]} if f["Homepage"] else {}),
            "sourceInfo": info,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "externalRefs": refs,
            "comment": comment,
        })
        relationships.append({"spdxElementId": subject, "relationshipType": relation, "relatedSpdxElement": pid})
        # Built-Using: the Debian source packages whose code a cross package carries.
        for m in re.finditer(r"([a-z0-9][a-z0-9+.-]*) \(= ([^)]+)\)", f["Built-Using"]):
            name, version = m.groups()
            sid = spdx_id("Source-deb", f"{name}-{version}")
            if sid not in sources:
                sources[sid] = {
                    "SPDXID": sid, "name": name, "versionInfo": version, "primaryPackagePurpose": "SOURCE",
                    "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
                    "filesAnalyzed": False, "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
                    "copyrightText": "NOASSERTION",
                    "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": f"pkg:deb/debian/{urllib.parse.quote(name)}@"
                                      f"{urllib.parse.quote(version, safe='')}?arch=source&distro={distro}"}]}
            relationships.append({"spdxElementId": pid, "relationshipType": "GENERATED_FROM", "relatedSpdxElement": sid})
        with open(os.path.join(a.root, STATUS_DIR, f["Package"]), "w") as out:
            out.write(status_record(pkg))
        return pid

    os.makedirs(os.path.join(a.root, STATUS_DIR), exist_ok=True)
    os.makedirs(os.path.dirname(os.path.join(a.root, SPDX_PATH)), exist_ok=True)
    add_file("usr/bin/qir-agent", a.agent, agent_id)
    for pkg in sorted(libs):
        add_deb(pkg, "STATIC_LINK", agent_id,
                "Linked into /usr/bin/qir-agent: " + ", ".join(sorted(libs[pkg])))
    netbase = add_deb("netbase", "CONTAINS", image_id, "Its /etc/services is the image's /etc/services.")
    sums = add_file("etc/services", a.services, netbase)
    with open(os.path.join(a.root, STATUS_DIR, "netbase.md5sums"), "w") as out:
        out.write(f"{sums['MD5']}  etc/services\n")
    packages.extend(sources[k] for k in sorted(sources))

    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"qir-agent-image-{a.version}-{a.arch}",
        "documentNamespace": "",
        "creationInfo": {
            "created": created,
            "creators": ["Organization: The qir-agent developers", "Tool: qir-agent-scripts-sbom.py"],
            "comment": "created is SOURCE_DATE_EPOCH; versions as dpkg reported them at build time",
        },
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    if a.licence.startswith("LicenseRef-"):
        doc["hasExtractedLicensingInfos"] = [{
            "licenseId": a.licence, "name": "qir-agent licence (packaging/copyright)",
            "extractedText": copyright_text}]
    body = json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
    digest = hashlib.sha256(body.encode()).hexdigest()
    doc["documentNamespace"] = f"https://spdx.org/spdxdocs/qir-agent-image-{a.version}-{a.arch}-{digest}"
    with open(os.path.join(a.root, SPDX_PATH), "w") as out:
        out.write(json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
