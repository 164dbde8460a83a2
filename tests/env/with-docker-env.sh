#!/usr/bin/env bash
# with-docker-env.sh CMD...: runs CMD beside a private Docker Engine and registry (docker-env.sh), with their
# VELKORA_TEST_* variables exported, and tears them down again whatever happens. Exits with CMD's status.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($# > 0)) || {
  echo "usage: $0 CMD..." >&2
  exit 2
}

# What killed runs left behind goes first; environments of runs still going are theirs.
"$here/docker-env.sh" sweep || true

dir=$(mktemp -d "${TMPDIR:-/tmp}/velkora-docker.XXXXXX") || exit 1
# `down` refuses a directory `up` never claimed; that one is still empty.
finish() {
  "$here/docker-env.sh" down "$dir" || rmdir "$dir" 2>/dev/null || echo "with-docker-env: $dir is left behind" >&2
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

started=$SECONDS
if ! "$here/docker-env.sh" up "$dir" $$; then
  echo "with-docker-env: the Docker test environment did not come up (its logs are above)" >&2
  exit 1
fi
echo "with-docker-env: up in $((SECONDS - started))s" >&2
# shellcheck source=/dev/null
source "$dir/env"
# Should this wrapper be killed, CMD goes with it rather than run on against an engine that the next run removes.
setpriv --pdeathsig KILL -- "$@"
