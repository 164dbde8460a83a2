#!/usr/bin/env bash
# Sets up the machine, builds the release agent and runs it from a working directory holding config/default.yml
# (the repository's sample configuration unless another directory is given).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
workdir="$(cd "${1:-$repo}" && pwd)"

"$repo/scripts/install-deps.sh"
"$repo/scripts/build-release.sh"
cd "$workdir"
exec "$repo/build/release/agent" start
