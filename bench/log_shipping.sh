#!/usr/bin/env bash
# Log shipping of an agent (see README.md), optionally against a second executable in the same run, the two
# measured in turn (A B, then B A, ...), each figure's median over the runs and the ratio A/B of the medians.
# Usage: bench/log_shipping.sh [--vs BASELINE] [--runs N] [--lines N] [--idle-seconds S] AGENT
# Needs root and the test build's log_shipping_bench (LOG_SHIPPING_BENCH, default
# build/test/bench/log_shipping_bench).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bench="${LOG_SHIPPING_BENCH:-$repo/build/test/bench/log_shipping_bench}"
# shellcheck source=bench/runs.sh
source "$repo/bench/runs.sh"

once_in_docker_env "$@"

baseline="" runs=3 lines=6000 idle=30 agent=""
while (($# > 0)); do
  case "$1" in
    --vs) baseline="$(realpath "$2")"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --lines) lines="$2"; shift 2 ;;
    --idle-seconds) idle="$2"; shift 2 ;;
    *) agent="$(realpath "$1")"; shift ;;
  esac
done
[[ -n $agent ]] || { echo "usage: $0 [--vs BASELINE] [--runs N] [--lines N] [--idle-seconds S] AGENT" >&2; exit 2; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
measure() { # NAME BINARY
  record "$out/$1" "$bench" "$2" "$lines" "$idle"
}
run_in_turn "$runs" "$agent" "$baseline"

runs_heading "$out" "$agent" "$baseline" "$lines lines, then ${idle} s online; "
print_medians "$out/A" "${baseline:+$out/B}" lines_per_s cpu_us_per_line wakeups_per_line writes_per_batch \
  idle_cpu_pct idle_wakeups_per_s
