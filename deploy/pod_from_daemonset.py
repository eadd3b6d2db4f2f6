#!/usr/bin/python3
"""Reads the qir-agent DaemonSet manifest for the image test.

pod_from_daemonset.py check MANIFEST VERSION
    prints one "ok: ..." or "FAIL: ..." line per property the manifest must
    have (its namespace and Pod Security label, node selection, priority,
    distinct probes, rollout pace, recommended labels, security context,
    resources, node port); exits 1 on a FAIL.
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


def load_all(path):
    with open(path, encoding="utf-8") as f:
        return [d for d in yaml.safe_load_all(f) if d]


def load(path):
    """The manifest's one DaemonSet."""
    sets = [d for d in load_all(path) if d.get("kind") == "DaemonSet"]
    if len(sets) != 1:
        sys.exit(f"{path}: expected one DaemonSet, found {len(sets)}")
    return sets[0]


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


RECOMMENDED_LABELS = ("name", "instance", "version", "component", "part-of", "managed-by")


def check(documents, version):
    sets = [d for d in documents if d.get("kind") == "DaemonSet"]
    manifest = sets[0] if len(sets) == 1 else {"spec": {"template": {"metadata": {}, "spec": {"containers": [{}]}}}}
    namespaces = {d["metadata"]["name"]: d for d in documents if d.get("kind") == "Namespace"}
    template = manifest["spec"]["template"]
    pod_spec = template["spec"]
    container = only_container(template)
    pod_security = pod_spec.get("securityContext", {})
    security = container.get("securityContext", {})
    ports = container.get("ports", [])
    env = {e["name"]: e.get("value") for e in container.get("env", [])}
    http = next((p for p in ports if p.get("containerPort") == 8082), {})
    resources = container.get("resources", {})
    liveness = container.get("livenessProbe") or {}
    readiness = container.get("readinessProbe") or {}
    metadata = manifest.get("metadata", {})
    namespace = namespaces.get(metadata.get("namespace"), {})
    ns_labels = namespace.get("metadata", {}).get("labels", {})
    rolling = manifest["spec"].get("updateStrategy", {}).get("rollingUpdate", {})

    def probe_ok(probe):
        get = (probe or {}).get("httpGet", {})
        return get.get("path") == "/healthz" and get.get("port") in (8082, http.get("name"))

    def patience(probe):
        # Seconds of failures before the kubelet acts (its defaults: 10 s, 3).
        return probe.get("periodSeconds", 10) * probe.get("failureThreshold", 3)

    def seccomp(context):
        return context.get("seccompProfile", {}).get("type")

    def within(kind):
        request = resources.get("requests", {}).get(kind)
        limit = resources.get("limits", {}).get(kind)
        return request is not None and limit is not None and 0 < quantity(request) <= quantity(limit)

    def recommended(labels):
        return all(labels.get("app.kubernetes.io/" + k) for k in RECOMMENDED_LABELS) and \
            labels.get("app.kubernetes.io/version") == version

    def percentage(value, most):
        match = re.fullmatch(r"([0-9]+)%", str(value))
        return bool(match) and 0 < int(match.group(1)) <= most

    def pod_controls_beyond_host_network():
        # The controls of Pod Security's baseline and restricted profiles, but
        # the host network and host port that a node agent needs.
        volumes = pod_spec.get("volumes", [])
        added = security.get("capabilities", {}).get("add", [])
        return (not pod_spec.get("hostPID") and not pod_spec.get("hostIPC")
                and not security.get("privileged")
                and not any("hostPath" in v for v in volumes)
                and all(k in ("configMap", "csi", "downwardAPI", "emptyDir", "ephemeral",
                              "persistentVolumeClaim", "projected", "secret", "name") for v in volumes for k in v)
                and set(added) <= {"NET_BIND_SERVICE"}
                and "procMount" not in security and "sysctls" not in pod_security
                and "appArmorProfile" not in security and "seLinuxOptions" not in security)

    results = [
        ("one DaemonSet (apps/v1)", len(sets) == 1 and manifest.get("apiVersion") == "apps/v1"),
        ("the DaemonSet's namespace is shipped as a Namespace beside it", bool(namespace)),
        ("that namespace enforces Pod Security \"privileged\" (hostNetwork fails baseline)",
         ns_labels.get("pod-security.kubernetes.io/enforce") == "privileged"),
        ("that namespace warns and audits at \"restricted\"",
         ns_labels.get("pod-security.kubernetes.io/warn") == "restricted"
         and ns_labels.get("pod-security.kubernetes.io/audit") == "restricted"),
        ("every Pod Security control but the host network and port passes", pod_controls_beyond_host_network()),
        ("its selector matches the pod template's labels",
         manifest["spec"]["selector"]["matchLabels"].items() <= template["metadata"].get("labels", {}).items()),
        ("its selector holds no label that changes with a version",
         not {"app.kubernetes.io/version"} & manifest["spec"]["selector"]["matchLabels"].keys()),
        ("the recommended app.kubernetes.io labels, version " + version + ", on the DaemonSet",
         recommended(metadata.get("labels", {}))),
        ("the recommended app.kubernetes.io labels, version " + version + ", on its pods",
         recommended(template["metadata"].get("labels", {}))),
        ("nodeSelector kubernetes.io/os: linux", pod_spec.get("nodeSelector", {}).get("kubernetes.io/os") == "linux"),
        ("priorityClassName system-node-critical", pod_spec.get("priorityClassName") == "system-node-critical"),
        ("rolling update, maxUnavailable a percentage of at most 10%",
         manifest["spec"].get("updateStrategy", {}).get("type") == "RollingUpdate"
         and percentage(rolling.get("maxUnavailable"), 10)),
        ("port 8082 on the node (hostNetwork or hostPort 8082)",
         bool(http) and (pod_spec.get("hostNetwork") is True or http.get("hostPort") == 8082)),
        ("PORT is 8082 or unset", env.get("PORT", "8082") == "8082"),
        ("liveness probe: httpGet /healthz on that port", probe_ok(liveness)),
        ("readiness probe: httpGet /healthz on that port", probe_ok(readiness)),
        ("liveness is not the readiness probe", liveness != readiness),
        ("liveness at least three times as patient as readiness",
         patience(liveness) >= 3 * patience(readiness)),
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
    # A single host has no priority classes to look one up in.
    spec = template["spec"]
    spec.pop("priorityClassName", None)
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {"name": name, "labels": template["metadata"].get("labels", {})},
        "spec": template["spec"],
    }


def main(argv):
    if len(argv) == 4 and argv[1] == "check":
        return 0 if check(load_all(argv[2]), argv[3]) else 1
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
