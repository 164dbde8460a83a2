#!/usr/bin/env bash
# Idle cost of an online agent (see README.md), optionally against a second executable in the same run, the two
# measured in turn (A B, then B A, ...), each figure's median over the runs and the ratio A/B of the medians.
# Usage: bench/idle.sh [--vs BASELINE] [--runs N] [--bundle system|test] [--runner EMULATOR] [--seconds S] AGENT
# Needs root and the test build's idle_bench (IDLE_BENCH, default build/test/bench/idle_bench). Where the build also
# has wakeup_floor_bench (WAKEUP_FLOOR_BENCH), each run of A is followed by the bare wake-up floor at A's wake-up rate
# on as many threads as the agent has workers, and the ratio of A's CPU to that floor is printed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bench="${IDLE_BENCH:-$repo/build/test/bench/idle_bench}"
floor="${WAKEUP_FLOOR_BENCH:-$(dirname "$bench")/wakeup_floor_bench}"
# shellcheck source=bench/runs.sh
source "$repo/bench/runs.sh"

once_in_docker_env "$@"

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
  local rate
  rate=$(tail -n1 "$out/$1" | sed -n 's/.*wakeups_per_s=\([0-9.]*\).*/\1/p')
  if [[ $1 == A && -x $floor && -z $runner && -n $rate ]]; then
    record "$out/F" "$floor" --rate "$rate" --seconds "$seconds"
  fi
}
run_in_turn "$runs" "$agent" "$baseline"

runs_heading "$out" "$agent" "$baseline" "bundle: $bundle; ${seconds} s per run; " "${runner:+ (under $runner)}"
print_medians "$out/A" "${baseline:+$out/B}" cpu_pct wakeups_per_s rss_kb hwm_kb threads handshakes_per_min \
  bundle_loads_per_min connects_per_min
if [[ -s $out/F ]]; then
  awk -v a="$(median "$out/A" cpu_pct)" -v f="$(median "$out/F" cpu_pct)" -v r="$(median "$out/F" rate)" \
    'BEGIN {printf "wake-up floor at A'"'"'s rate (%s a second): cpu_pct %s; A / floor %.2f\n", r, f, a / f}'
fi
tunnel() { sed -n 's/.*tunnel=\([a-z]*\).*/\1/p' "$1" | paste -sd' '; }
echo "tunnel, each run: A $(tunnel "$out/A")${baseline:+; B $(tunnel "$out/B")}"
echo "kept connections per origin, each run: A $(sed -n 's/.*kept=//p' "$out/A" | paste -sd' ')${baseline:+; B $(sed -n 's/.*kept=//p' "$out/B" | paste -sd' ')}"
