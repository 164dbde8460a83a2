#!/usr/bin/env bash
# Idle cost of an online agent (see README.md), optionally against a second executable in the same run, the two
# measured in turn (A B, then B A, ...), each figure's median over the runs and the ratio A/B of the medians.
# Usage: bench/idle.sh [--vs BASELINE] [--runs N] [--bundle system|test] [--runner EMULATOR] [--seconds S] AGENT
# Needs root and the test build's idle_bench (IDLE_BENCH, default build/test/bench/idle_bench).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bench="${IDLE_BENCH:-$repo/build/test/bench/idle_bench}"
# shellcheck source=bench/runs.sh
source "$repo/bench/runs.sh"

# The Docker test environment is started once for all runs.
if [[ -z ${VELKORA_TEST_DOCKER_SOCKET:-} ]]; then
  exec "$repo/tests/env/with-docker-env.sh" "$0" "$@"
fi

baseline="" runs=3 bundle=system runner="" seconds=60 agent=""
while (($# > 0)); do
  case "$1" in
    --vs) baseline="$(realpath "$2")"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --bundle) bundle="$2"; shift 2 ;;
    --runner) runner="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) agent="$(realpath "$1")"; shift ;;
  esac
done
[[ -n $agent ]] || { echo "usage: $0 [--vs BASELINE] [--runs N] [--bundle system|test] [--runner EMULATOR] [--seconds S] AGENT" >&2; exit 2; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
measure() { # NAME BINARY
  local args=(--bundle "$bundle" --seconds "$seconds")
  [[ -n $runner ]] && args+=(--runner "$runner")
  record "$out/$1" "$bench" "${args[@]}" "$2"
}
run_in_turn "$runs" "$agent" "$baseline"

runs_heading "$out" "$agent" "$baseline" "bundle: $bundle; ${seconds} s per run; " "${runner:+ (under $runner)}"
print_medians "$out/A" "${baseline:+$out/B}" cpu_pct wakeups_per_s rss_kb hwm_kb threads handshakes_per_min \
  bundle_loads_per_min connects_per_min
tunnel() { sed -n 's/.*tunnel=\([a-z]*\).*/\1/p' "$1" | paste -sd' '; }
echo "tunnel, each run: A $(tunnel "$out/A")${baseline:+; B $(tunnel "$out/B")}"
echo "kept connections per origin, each run: A $(sed -n 's/.*kept=//p' "$out/A" | paste -sd' ')${baseline:+; B $(sed -n 's/.*kept=//p' "$out/B" | paste -sd' ')}"
