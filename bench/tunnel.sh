#!/usr/bin/env bash
# The HTTP tunnel's cost in an agent (see README.md), optionally against a second executable in the same run, the
# two measured in turn (A B, then B A, ...), each figure's median over the runs and the ratio A/B of the medians.
# Usage: bench/tunnel.sh [--vs BASELINE] [--runs N] [TUNNEL_BENCH OPTION VALUE ...] AGENT
# Needs root and the test build's tunnel_bench (TUNNEL_BENCH, default build/test/bench/tunnel_bench).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bench="${TUNNEL_BENCH:-$repo/build/test/bench/tunnel_bench}"
# shellcheck source=bench/runs.sh
source "$repo/bench/runs.sh"

baseline="" runs=5 agent="" args=()
while (($# > 0)); do
  case "$1" in
    --vs) baseline="$(realpath "$2")"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --*) args+=("$1" "$2"); shift 2 ;;
    *) agent="$(realpath "$1")"; shift ;;
  esac
done
[[ -n $agent ]] || { echo "usage: $0 [--vs BASELINE] [--runs N] [TUNNEL_BENCH OPTION VALUE ...] AGENT" >&2; exit 2; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
measure() { # NAME BINARY
  record "$out/$1" "$bench" "${args[@]}" "$2"
}
run_in_turn "$runs" "$agent" "$baseline"

runs_heading "$out" "$agent" "$baseline"
print_medians "$out/A" "${baseline:+$out/B}" tunnel_p50_us tunnel_p99_us direct_p50_us direct_p99_us added_p50_us \
  added_p99_us inbound_p50_us outbound_p50_us tunnel_rps direct_rps cpu_us_per_request wakeups_per_request big_seconds big_cpu_s \
  hwm_before_kb hwm_after_kb rss_after_kb
