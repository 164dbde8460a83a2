#!/usr/bin/env bash
# A private Docker Engine and an authenticating registry for the tests, everything kept under one directory.
#   docker-env.sh up DIR [OWNER]  starts them for the run of process OWNER (default: the caller); DIR/env then holds
#                                 sourceable `export VELKORA_TEST_...=` lines. On failure the logs are printed and
#                                 whatever started runs on until `down`.
#   docker-env.sh down DIR        stops them and deletes DIR; safe to call twice and after a failed `up`.
#   docker-env.sh sweep           runs `down` on every environment under TMPDIR whose owner is gone (a run that was
#                                 killed); those of runs still going, other users' included, are left alone.
# No network is needed: the test image is made from the host's static busybox.
set -euo pipefail

readonly marker=.velkora-docker-env
readonly image=velkora-test/busybox:1
readonly engine_wait=60

log() { printf 'docker-env: %s\n' "$*" >&2; }
die() {
  log "$*"
  exit 1
}

# Debian's client, whose API version matches Debian's engine.
docker_bin=/usr/bin/docker
[[ -x $docker_bin ]] || docker_bin=$(command -v docker) || die "no docker client installed"

# A value `up` recorded in DIR; empty when absent.
recorded() { cat "$dir/$1" 2>/dev/null || true; }

# docker_cli SECONDS ARGS...: the client of this engine, bounded; its complaints go to DIR/client.log.
docker_cli() {
  timeout "$1" env DOCKER_CONFIG="$dir/client" "$docker_bin" -H "unix://$(recorded socket-path)" "${@:2}" \
    2>>"$dir/client.log"
}

random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }

# True while `pid` is a live process (not a zombie) whose command line contains `needle`: a recycled pid is left be.
owns_pid() {
  local pid=$1 needle=$2 state
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$needle"
}

# "PID STARTTIME" of a live process (not a zombie); empty when it is gone. The start time tells it from a later
# process that got the same pid.
process_identity() {
  local pid=$1 fields
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  fields=$(awk '{ sub(/^.*\) /, ""); print $1, $20 }' "/proc/$pid/stat" 2>/dev/null) || return 0
  [[ -n $fields && $fields != Z* && $fields != X* ]] || return 0
  printf '%s %s\n' "$pid" "${fields#* }"
}

# TERM, up to `seconds` for the process to end, then KILL.
stop_pid() {
  local pid=$1 needle=$2 seconds=$3 name=$4 deadline
  owns_pid "$pid" "$needle" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + seconds))
  while owns_pid "$pid" "$needle" && ((SECONDS < deadline)); do sleep 0.2; done
  if owns_pid "$pid" "$needle"; then
    log "$name ($pid) ignored TERM for ${seconds}s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while owns_pid "$pid" "$needle" && ((SECONDS < deadline)); do sleep 0.2; done
  fi
  return 0
}

# The status code of `GET path` on 127.0.0.1:port, with plain bash.
http_status() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf "GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n" "$2" "$1" >&3 &&
    read -r _ code _ <&3 && printf %s "$code"' _ "$1" "$2" 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

print_logs() {
  local file
  for file in dockerd.log registry.log client.log; do
    [[ -s $dir/$file ]] || continue
    printf '=== %s (last 60 lines) ===\n' "$dir/$file" >&2
    grep -v 'module=grpc' "$dir/$file" | tail -n 60 >&2
  done
}

start_engine() {
  local short exec_root="$dir/exec" socket="$dir/docker.sock" deadline
  # Unix socket paths are limited to 107 bytes, and containerd's sit up to 40 below the exec root.
  if ((${#dir} > 50)); then
    short=$(mktemp -d /tmp/vkd.XXXXXX)
    printf '%s\n' "$short" >"$dir/short-dir"
    exec_root="$short/exec"
    ((${#dir} <= 90)) || socket="$short/docker.sock"
  fi
  printf '%s\n' "$exec_root" >"$dir/exec-root"
  printf '%s\n' "$socket" >"$dir/socket-path"
  mkdir -p "$dir/client"
  # Not /etc/docker/daemon.json, and the engine's identity key (/etc/docker/key.json by default) kept in DIR too.
  printf '{"deprecated-key-path": "%s"}\n' "$dir/key.json" >"$dir/daemon.json"
  echo '{"auths": {}}' >"$dir/client/config.json"

  # In its own session: a Ctrl-C meant for the tests must not stop the engine before `down` removes its containers.
  setsid dockerd --config-file "$dir/daemon.json" --data-root "$dir/data" --exec-root "$exec_root" \
    --pidfile "$dir/dockerd.pid" -H "unix://$socket" --iptables=false --bridge=none \
    </dev/null >"$dir/dockerd.log" 2>&1 &
  printf '%s\n' "$!" >"$dir/dockerd.launched"

  deadline=$((SECONDS + engine_wait))
  until timeout 5 "$docker_bin" -H "unix://$socket" version >/dev/null 2>&1; do
    owns_pid "$(recorded dockerd.launched)" "$dir/data" || die "dockerd exited while starting"
    ((SECONDS < deadline)) || die "dockerd did not answer within ${engine_wait}s"
    sleep 0.2
  done
}

# The test image's programs, in /usr/local/bin.
write_programs() {
  local bin=$1
  cat >"$bin/numbered-lines" <<'SCRIPT'
#!/bin/sh
# numbered-lines N DELAY: prints "line 1" to "line N", DELAY seconds apart, then exits 0.
n=${1:?count} delay=${2:-0} i=1
while [ "$i" -le "$n" ]; do
  echo "line $i"
  if [ "$i" -lt "$n" ]; then sleep "$delay"; fi
  i=$((i + 1))
done
exit 0
SCRIPT
  cat >"$bin/exit-with" <<'SCRIPT'
#!/bin/sh
# exit-with CODE
exit "${1:?code}"
SCRIPT
  cat >"$bin/run-forever" <<'SCRIPT'
#!/bin/sh
# Prints a line every second until stopped. As a container's first process it has no default TERM action.
trap 'exit 0' TERM INT
i=1
while :; do
  echo "tick $i"
  i=$((i + 1))
  sleep 1
done
SCRIPT
  chmod 0755 "$bin"/*
}

make_image() {
  local root="$dir/image-root" applet
  [[ -x /bin/busybox ]] || die "/bin/busybox is missing (Debian package busybox-static)"
  mkdir -p "$root"/{bin,etc,dev,proc,sys,usr/local/bin,root}
  install -d -m 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [[ -e $root/bin/$applet ]] || ln -s busybox "$root/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  write_programs "$root/usr/local/bin"
  tar --numeric-owner --owner=0 --group=0 -C "$root" -c . |
    docker_cli 120 import --change 'ENV PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
      --change 'CMD ["/bin/sh"]' - "$image" >/dev/null
  rm -rf "$root"
}

start_registry() {
  local reg="$dir/registry" attempt port deadline status
  mkdir -p "$reg/data"
  user="vk-$(random_hex 4)"
  password=$(random_hex 16)
  htpasswd -Bbn "$user" "$password" >"$reg/htpasswd"

  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    cat >"$reg/config.yml" <<CONFIG
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $reg/data
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
  secret: $(random_hex 16)
auth:
  htpasswd:
    realm: velkora-test
    path: $reg/htpasswd
CONFIG
    setsid docker-registry serve "$reg/config.yml" </dev/null >"$dir/registry.log" 2>&1 &
    printf '%s\n' "$!" >"$dir/registry.pid"
    deadline=$((SECONDS + 30))
    while :; do
      status=$(http_status "$port" /v2/)
      if [[ $status == 401 ]]; then
        registry="127.0.0.1:$port"
        return 0
      fi
      if ! owns_pid "$(recorded registry.pid)" "$reg/config.yml"; then
        grep -q 'address already in use' "$dir/registry.log" || die "the registry exited while starting"
        log "port $port was taken meanwhile (attempt $attempt); trying another"
        continue 2
      fi
      ((SECONDS < deadline)) || die "the registry did not answer /v2/ with 401 within 30s (last: '$status')"
      sleep 0.2
    done
  done
  die "no free port for the registry after 5 attempts"
}

push_image() {
  printf '%s\n' "$password" | docker_cli 60 login --username "$user" --password-stdin "$registry" >/dev/null
  docker_cli 30 tag "$image" "$registry/$image"
  docker_cli 120 push "$registry/$image" >/dev/null
  # Untagged again, so that pulling it really asks the registry.
  docker_cli 30 rmi "$registry/$image" >/dev/null
}

write_env() {
  {
    printf 'export VELKORA_TEST_DOCKER_SOCKET=%q\n' "$(recorded socket-path)"
    printf 'export VELKORA_TEST_REGISTRY=%q\n' "$registry"
    printf 'export VELKORA_TEST_REGISTRY_USER=%q\n' "$user"
    printf 'export VELKORA_TEST_REGISTRY_PASSWORD=%q\n' "$password"
    printf 'export VELKORA_TEST_IMAGE=%q\n' "$image"
    printf 'export VELKORA_TEST_REGISTRY_IMAGE=%q\n' "$registry/$image"
  } >"$dir/env.partial"
  mv "$dir/env.partial" "$dir/env"
}

up() {
  [[ ! -e $dir/$marker ]] || die "$dir is in use already; first run: $0 down $dir"
  mkdir -p "$dir"
  [[ -z $(ls -A "$dir") ]] || die "$dir is not empty"
  : >"$dir/$marker"
  process_identity "$owner" >"$dir/owner"
  [[ -s $dir/owner ]] || die "the owning process $owner is not running"
  set -E
  trap 'log "failed (status $?): $BASH_COMMAND"' ERR
  trap 'status=$?; if ((status != 0)); then print_logs; log "up failed; clean up with: $0 down $dir"; fi' EXIT

  start_engine
  make_image
  start_registry
  push_image
  write_env
}

# Containers whose engine is gone leave their shims (and the shims' sockets in /run/containerd/s) behind.
stop_orphaned_tasks() {
  local containerd_socket="$1/containerd/containerd.sock" task shim pid address addresses=()
  for task in "$1"/containerd/daemon/io.containerd.runtime.v2.task/*/*/; do
    [[ -f $task/address ]] && addresses+=("$(cat "$task/address")")
  done
  for shim in $(pgrep -f -- "-address $containerd_socket\$" || true); do
    owns_pid "$shim" "$containerd_socket" || continue
    for pid in $(pgrep -P "$shim" || true); do kill -KILL "$pid" 2>/dev/null || true; done
    stop_pid "$shim" "$containerd_socket" 5 "containerd shim"
  done
  for address in "${addresses[@]}"; do
    [[ $address != unix:///run/containerd/s/* ]] || rm -f "${address#unix://}"
  done
}

# Mount points at or below each prefix, deepest first (mountinfo escapes blanks as octal).
mounts_under() {
  local prefix mount
  awk '{ print $5 }' /proc/self/mountinfo | while read -r mount; do
    mount=$(printf '%b' "$mount")
    for prefix in "$@"; do
      if [[ -n $prefix && ($mount == "$prefix" || $mount == "$prefix"/*) ]]; then printf '%s\n' "$mount"; fi
    done
  done | sort -ru
}

down() {
  [[ -e $dir ]] || return 0
  [[ -e $dir/$marker ]] || die "$dir was not made by $0 up; leaving it alone"
  local short exec_root dockerd_pid ids mount left
  short=$(recorded short-dir)
  exec_root=$(recorded exec-root)
  dockerd_pid=$(recorded dockerd.launched)

  stop_pid "$(recorded registry.pid)" "$dir/registry/config.yml" 10 "docker-registry"
  if owns_pid "$dockerd_pid" "$dir/data"; then
    ids=$(docker_cli 30 ps -aq --no-trunc || true)
    if [[ -n $ids ]]; then
      # shellcheck disable=SC2086  # one id per word
      docker_cli 60 rm -f $ids >/dev/null || log "could not remove every container"
    fi
  fi
  stop_pid "$dockerd_pid" "$dir/data" 30 "dockerd"
  if [[ -n $exec_root ]]; then
    stop_pid "$(cat "$exec_root/containerd/containerd.pid" 2>/dev/null || true)" "$exec_root/containerd/" 10 \
      "containerd"
    stop_orphaned_tasks "$exec_root"
  fi

  mounts_under "$dir" "$short" | while read -r mount; do
    umount "$mount" 2>/dev/null || umount -l "$mount" || log "cannot unmount $mount"
  done
  left=$(mounts_under "$dir" "$short")
  [[ -z $left ]] || die "still mounted, not deleting: $left"
  # Kept on one file system: should a mount slip through, what it shows must survive.
  if [[ -n $short ]]; then rm -rf --one-file-system "$short"; fi
  rm -rf --one-file-system "$dir"
}

# Environments whose owning run ended without `down`. The marker's lock keeps two sweeps from taking the same one.
sweep() {
  local found owner
  for found in "${TMPDIR:-/tmp}"/velkora-docker.*; do
    [[ -f $found/$marker && -f $found/owner ]] || continue
    owner=$(cat "$found/owner" 2>/dev/null) || continue
    [[ $owner =~ ^[0-9]+\ [0-9]+$ ]] || continue
    [[ $(process_identity "${owner%% *}") != "$owner" ]] || continue
    log "removing $found, left by a run that ended (process ${owner%% *})"
    flock -n "$found/$marker" "$0" down "$found" || log "could not remove $found"
  done
}

usage="usage: $0 up DIR [OWNER] | down DIR | sweep"
case ${1:-} in
  sweep)
    (($# == 1)) || die "$usage"
    sweep
    exit 0
    ;;
  up) (($# == 2 || $# == 3)) || die "$usage" ;;
  down) (($# == 2)) || die "$usage" ;;
  *) die "$usage" ;;
esac
dir=$(realpath -m "$2")
[[ $dir != / ]] || die "refusing to use /"
owner=${3:-$PPID}
case $1 in
  up) up ;;
  down) down ;;
esac
