#!/usr/bin/env bash
# Plays deploy/kubernetes/site-server.yaml with `podman kube play --network
# none`, as root, and does the kubelet's checks that podman does not: for each
# replica, the readiness path answers within a bound, it serves over IPv4 and
# IPv6 loopback and serves the ConfigMap's files, it runs with a non-zero uid,
# no capabilities, no_new_privs, a seccomp filter, a read-only root, the memory
# limit and one worker per CPU of its limit; once its server is killed it
# restarts and answers again; `podman stop` ends it in well under a second.
# Pods are reached only inside their own network namespace (nsenter into the
# infra container). Then it takes everything down and removes every pod,
# volume, network and image it made, by name.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
start=$SECONDS
source "$top/scripts/cannot-run.sh"
[ "$(id -u)" -eq 0 ] || cannot_run deploy/kubernetes/test.sh "podman's network namespaces need root"
"$top/scripts/install-deps.sh" podman runc catatonit media-types curl util-linux procps python3 python3-yaml
export CONTAINERS_CONF=${CONTAINERS_CONF:-$top/deploy/container/containers.conf}

manifest="$top/deploy/kubernetes/site-server.yaml"
work="$top/build/kubernetes"
play="$work/play.yaml"
kubeNetwork=podman-default-kube-network
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/site"
# The copy podman plays, and what the test expects, from the manifest itself.
# podman 4.3 publishes every containerPort on the host, which fails without a
# network, and turns livenessProbe into a command run inside the container,
# which a scratch image cannot run: the copy has neither, and this script
# probes over HTTP as the kubelet would.
python3 - "$manifest" "$play" "$work" <<'PYTHON' > "$work/expected.sh"
import sys, yaml

source, play, work = sys.argv[1:]
documents = [d for d in yaml.safe_load_all(open(source)) if d]
kinds = {d["kind"]: d for d in documents}
for kind in ("ConfigMap", "Deployment", "Service", "PodDisruptionBudget"):
    assert kind in kinds, f"the manifest has no {kind}"

def strip(node):
    if isinstance(node, dict):
        return {k: strip(v) for k, v in node.items() if k not in ("ports", "livenessProbe")}
    if isinstance(node, list):
        return [strip(v) for v in node]
    return node
yaml.safe_dump_all([strip(d) for d in documents], open(play, "w"), sort_keys=False)

def quantity(text, units={"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "K": 10**3, "M": 10**6, "G": 10**9}):
    for unit, factor in units.items():
        if str(text).endswith(unit):
            return int(float(str(text)[: -len(unit)]) * factor)
    return int(text)

def cpus(text):
    text = str(text)
    thousandths = int(text[:-1]) if text.endswith("m") else int(float(text) * 1000)
    return -(-thousandths // 1000)

deployment = kinds["Deployment"]
pod = deployment["spec"]["template"]["spec"]
container = pod["containers"][0]
config = kinds["ConfigMap"]
for name, content in config["data"].items():
    open(f"{work}/site/{name}", "w").write(content)
volume = next(v for v in pod["volumes"] if v.get("configMap"))
mount = next(m for m in container["volumeMounts"] if m["name"] == volume["name"])
print(f"deployment={deployment['metadata']['name']}")
print(f"replicas={deployment['spec']['replicas']}")
print(f"containerName={container['name']}")
print(f"image={container['image']}")
print(f"readiness={container['readinessProbe']['httpGet']['path']}")
print(f"liveness={container['livenessProbe']['httpGet']['path']}")
print(f"uid={container['securityContext']['runAsUser']}")
print(f"memory={quantity(container['resources']['limits']['memory'])}")
print(f"cpus={cpus(container['resources']['limits']['cpu'])}")
print(f"grace={pod['terminationGracePeriodSeconds']}")
print(f"configVolume={config['metadata']['name']}")
print(f"mountPath={mount['mountPath']}")
PYTHON
source "$work/expected.sh"
pods=()
for ((i = 0; i < replicas; i++)); do pods+=("$deployment-pod-$i"); done

# The pause image and the kube network are podman's own when they were there
# before; only what this run made is removed.
pauseImages() { podman images --format '{{.Repository}}:{{.Tag}}' --filter reference='localhost/podman-pause' | sort; }
pauseBefore=$(pauseImages)
networkBefore=$(podman network exists "$kubeNetwork" && echo yes || echo no)
cleanup() {
  [ -f "$play" ] && podman kube play --down "$play" >/dev/null 2>&1 || true
  podman pod rm --force --time 0 "${pods[@]}" >/dev/null 2>&1 || true
  podman volume rm --force "$configVolume" >/dev/null 2>&1 || true
  if [ "$networkBefore" = no ]; then podman network rm --force "$kubeNetwork" >/dev/null 2>&1 || true; fi
  for made in $(comm -13 <(echo "$pauseBefore") <(pauseImages)); do
    podman rmi --force "$made" >/dev/null 2>&1 || true
  done
  podman rmi --force "$image" >/dev/null 2>&1 || true
}
trap cleanup EXIT
cleanup

"$top/scripts/container.sh"
podman image exists "$image" || fail "scripts/container.sh did not make $image"

played=$(date +%s%N)
podman kube play --network none "$play" >/dev/null

# The infra container holds the pod's network namespace and outlives restarts
# of the server's container.
declare -A infra
for pod in "${pods[@]}"; do
  infra[$pod]=$(podman inspect --format '{{.State.Pid}}' "$(podman pod inspect --format '{{.InfraContainerID}}' "$pod")")
done
serverPid() { pgrep -P "$(podman inspect --format '{{.State.Pid}}' "$1-$containerName")" -x site-server; }
# fetch POD ADDRESS PATH [CURL-OPTION...]: inside the pod's network namespace.
fetch() { nsenter -t "${infra[$1]}" -n curl -sS --globoff --max-time 2 "${@:4}" "http://$2:3000$3"; }
status() { fetch "$1" 127.0.0.1 "$2" -o /dev/null -w '%{http_code}' 2>/dev/null || true; }
# Waits, at most 10 s, for the readiness path to answer 200.
ready() {
  for _ in $(seq 100); do
    [ "$(status "$1" "$readiness")" = 200 ] && return 0
    sleep 0.1
  done
  fail "$1: $readiness did not answer 200 within 10 s"
}
cgroupFile() {
  local path
  if path=$(grep -m1 '^[0-9]*:memory:' "/proc/$1/cgroup"); then
    echo "/sys/fs/cgroup/memory${path#*:memory:}/memory.limit_in_bytes"
  else
    path=$(grep -m1 '^0::' "/proc/$1/cgroup")
    echo "/sys/fs/cgroup${path#0::}/memory.max"
  fi
}

for pod in "${pods[@]}"; do
  ready "$pod"
  echo "ok: $pod ready $(( ($(date +%s%N) - played) / 1000000 )) ms after kube play began"
done

for pod in "${pods[@]}"; do
  [ "$(status "$pod" "$liveness")" = 200 ] || fail "$pod: liveness path $liveness"
  for address in 127.0.0.1 '[::1]'; do
    for file in "$work"/site/*; do
      # A directory's index.html is served at the directory's own path.
      path=/${file##*/}
      [ "$path" = /index.html ] && path=/
      fetch "$pod" "$address" "$path" -o "$work/answer" || fail "$pod: no answer on $address"
      cmp -s "$file" "$work/answer" || fail "$pod: $path over $address is not the ConfigMap's ${file##*/}"
    done
  done
  echo "ok: $pod serves the ConfigMap's files over 127.0.0.1 and [::1]"

  pid=$(serverPid "$pod")
  read -r _ uids < <(grep '^Uid:' "/proc/$pid/status")
  [ "$(echo $uids)" = "$uid $uid $uid $uid" ] && [ "$uid" -ne 0 ] || fail "$pod: uids $uids"
  for field in CapEff CapPrm CapBnd CapAmb; do
    grep -q "^$field:[[:space:]]*0000000000000000$" "/proc/$pid/status" || fail "$pod: $field not empty"
  done
  grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status" || fail "$pod: no_new_privs not set"
  grep -q '^Seccomp:[[:space:]]*2$' "/proc/$pid/status" || fail "$pod: no seccomp filter"
  if touch "/proc/$pid/root/probe" 2>/dev/null; then fail "$pod: root file system is writable"; fi
  if touch "/proc/$pid/root$mountPath/probe" 2>/dev/null; then fail "$pod: $mountPath is writable"; fi
  limit=$(cat "$(cgroupFile "$pid")")
  [ "$limit" = "$memory" ] || fail "$pod: memory limit $limit, not $memory"
  # One worker per CPU of the limit, unless the host has fewer; the accepting
  # thread is not a worker.
  workers=$(( $(awk '/^Threads:/ { print $2 }' "/proc/$pid/status") - 1 ))
  allowed=$(grep '^Cpus_allowed_list:' "/proc/$pid/status" | awk '{ print $2 }' | tr , '\n' |
    awk -F- '{ n += ($2 == "" ? 1 : $2 - $1 + 1) } END { print n }')
  want=$(( cpus < allowed ? cpus : allowed ))
  [ "$workers" = "$want" ] || fail "$pod: $workers workers under a limit of $cpus CPU(s) on $allowed"
  echo "ok: $pod runs as uid $uid, no capabilities, no_new_privs, seccomp, read-only root," \
    "memory limit $memory, $workers worker(s)"

  kill -KILL "$pid"
  for _ in $(seq 100); do
    newPid=$(serverPid "$pod" 2>/dev/null) && [ "$newPid" != "$pid" ] &&
      [ "$(status "$pod" "$readiness")" = 200 ] && break
    sleep 0.1
  done
  [ "${newPid:-}" != "$pid" ] && [ "$(status "$pod" "$readiness")" = 200 ] ||
    fail "$pod: not back within 10 s of its server being killed"
  echo "ok: $pod restarted and answers again after its server was killed"

  [ "$(podman inspect --format '{{.Config.StopTimeout}}' "$pod-$containerName")" = "$grace" ] ||
    fail "$pod: stop timeout is not the grace period of $grace s"
  # Timed by the container's end, which conmon records: podman's own clean-up
  # after it takes longer on a busy machine.
  before=$(date +%s%N)
  podman stop "$pod-$containerName" >/dev/null
  total=$(( ($(date +%s%N) - before) / 1000000 ))
  ended=$(( ($(podman inspect --format '{{.State.FinishedAt.UnixNano}}' "$pod-$containerName") - before) / 1000000 ))
  code=$(podman inspect --format '{{.State.ExitCode}}' "$pod-$containerName")
  [ "$code" = 143 ] || fail "$pod: stopped with exit code $code, not by SIGTERM"
  [ "$ended" -lt 1000 ] || fail "$pod: it ended $ended ms after podman stop began"
  echo "ok: SIGTERM ended $pod $ended ms after podman stop began (podman stop took $total ms," \
    "grace period $grace s)"
done

podman kube play --down "$play" >/dev/null
cleanup
trap - EXIT
for pod in "${pods[@]}"; do podman pod exists "$pod" && fail "$pod is still there"; done
podman volume exists "$configVolume" && fail "volume $configVolume is still there"
[ "$networkBefore" = yes ] || ! podman network exists "$kubeNetwork" || fail "$kubeNetwork is still there"
[ "$(pauseImages)" = "$pauseBefore" ] || fail "a pause image made here is still there"
podman image exists "$image" && fail "$image is still there"
echo "ok: every pod, volume, network and image it made is gone"
echo "deploy/kubernetes/test.sh passed in $((SECONDS - start)) s"
