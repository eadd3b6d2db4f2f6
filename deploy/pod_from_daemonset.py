#!/usr/bin/python3
"""Reads the qir-agent DaemonSet manifest for the image test.

pod_from_daemonset.py check MANIFEST
    prints one "ok: ..." or "FAIL: ..." line per property the manifest must
    have (probes, security context, resources, node port); exits 1 on a FAIL.
pod_from_daemonset.py memory-limit MANIFEST
    prints the container's memory limit in bytes.
pod_from_daemonset.py image MANIFEST
    prints the container's image.
pod_from_daemonset.py pod MANIFEST IMAGE PORT NAME
    prints a Pod made of the DaemonSet's pod template, with IMAGE and PORT
    instead of the manifest's (podman 4.3 kube play runs Pods, not DaemonSets).
"""
import re
import sys

import yaml  # Debian's python3-yaml, hence /usr/bin/python3


def load(path):
    with open(path, encoding="utf-8") as f:
        documents = [d for d in yaml.safe_load_all(f) if d]
    if len(documents) != 1:
        sys.exit(f"{path}: expected one document, found {len(documents)}")
    return documents[0]


def quantity(text):
    """A Kubernetes quantity (cpu or memory) as a number."""
    units = {"m": 1e-3, "": 1, "k": 1e3, "M": 1e6, "G": 1e9, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30}
    match = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", str(text))
    if not match or match.group(2) not in units:
        raise ValueError(f"not a quantity: {text!r}")
    return float(match.group(1)) * units[match.group(2)]


def only_container(template):
    containers = template["spec"]["containers"]
    if len(containers) != 1:
        sys.exit(f"expected one container, found {len(containers)}")
    return containers[0]


def check(manifest):
    template = manifest["spec"]["template"]
    pod_spec = template["spec"]
    container = only_container(template)
    pod_security = pod_spec.get("securityContext", {})
    security = container.get("securityContext", {})
    ports = container.get("ports", [])
    env = {e["name"]: e.get("value") for e in container.get("env", [])}
    http = next((p for p in ports if p.get("containerPort") == 8082), {})
    resources = container.get("resources", {})

    def probe_ok(probe):
        get = (probe or {}).get("httpGet", {})
        return get.get("path") == "/healthz" and get.get("port") in (8082, http.get("name"))

    def seccomp(context):
        return context.get("seccompProfile", {}).get("type")

    def within(kind):
        request = resources.get("requests", {}).get(kind)
        limit = resources.get("limits", {}).get(kind)
        return request is not None and limit is not None and 0 < quantity(request) <= quantity(limit)

    results = [
        ("a DaemonSet (apps/v1)", manifest.get("kind") == "DaemonSet" and manifest.get("apiVersion") == "apps/v1"),
        ("its selector matches the pod template's labels",
         manifest["spec"]["selector"]["matchLabels"].items() <= template["metadata"]["labels"].items()),
        ("port 8082 on the node (hostNetwork or hostPort 8082)",
         bool(http) and (pod_spec.get("hostNetwork") is True or http.get("hostPort") == 8082)),
        ("PORT is 8082 or unset", env.get("PORT", "8082") == "8082"),
        ("liveness probe: httpGet /healthz on that port", probe_ok(container.get("livenessProbe"))),
        ("readiness probe: httpGet /healthz on that port", probe_ok(container.get("readinessProbe"))),
        ("runAsNonRoot", security.get("runAsNonRoot", pod_security.get("runAsNonRoot")) is True),
        ("readOnlyRootFilesystem", security.get("readOnlyRootFilesystem") is True),
        ("allowPrivilegeEscalation: false", security.get("allowPrivilegeEscalation") is False),
        ("capabilities: drop ALL", "ALL" in security.get("capabilities", {}).get("drop", [])),
        ("seccompProfile RuntimeDefault", (seccomp(security) or seccomp(pod_security)) == "RuntimeDefault"),
        ("memory request and limit, request <= limit", within("memory")),
        ("cpu request and limit, request <= limit", within("cpu")),
    ]
    for what, good in results:
        print(("ok: " if good else "FAIL: ") + "manifest: " + what)
    return all(good for _, good in results)


def pod(manifest, image, port, name):
    template = manifest["spec"]["template"]
    container = only_container(template)
    container["image"] = image
    container["env"] = [e for e in container.get("env", []) if e["name"] != "PORT"]
    container["env"].append({"name": "PORT", "value": str(port)})
    # podman 4.3 turns every containerPort into a port mapping, which the
    # host network refuses; Kubernetes publishes nothing there, the port is
    # the node's anyway. So the ports go, and the probes name the number.
    names = {p["name"] for p in container.pop("ports", []) if "name" in p}
    for probe in ("livenessProbe", "readinessProbe"):
        get = container.get(probe, {}).get("httpGet", {})
        if get.get("port") == 8082 or get.get("port") in names:
            get["port"] = port
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {"name": name, "labels": template["metadata"].get("labels", {})},
        "spec": template["spec"],
    }


def main(argv):
    if len(argv) == 3 and argv[1] == "check":
        return 0 if check(load(argv[2])) else 1
    if len(argv) == 3 and argv[1] == "memory-limit":
        limit = only_container(load(argv[2])["spec"]["template"])["resources"]["limits"]["memory"]
        print(int(quantity(limit)))
        return 0
    if len(argv) == 3 and argv[1] == "image":
        print(only_container(load(argv[2])["spec"]["template"])["image"])
        return 0
    if len(argv) == 6 and argv[1] == "pod":
        yaml.safe_dump(pod(load(argv[2]), argv[3], int(argv[4]), argv[5]), sys.stdout, sort_keys=False)
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
