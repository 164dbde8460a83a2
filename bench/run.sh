#!/usr/bin/env bash
# Size and idle memory of an agent executable (default: the release build).
# Usage: bench/run.sh [AGENT] [SECONDS_IDLE]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
agent="$(realpath "${1:-$repo/build/release/agent}")"
idle="${2:-5}"
runner=()
# A foreign executable (the ARM build) runs under its emulator.
case "$(file -b "$agent")" in *ARM*) runner=(qemu-arm-static) ;; esac

work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/config"
printf 'agent_id: bench\nagent_secret: bench\n' >"$work/config/default.yml"

echo "executable:    $(file -b "$agent" | cut -d, -f1-2)"
echo "size:          $(stat -c %s "$agent") bytes ($(numfmt --to=iec-i --suffix=B "$(stat -c %s "$agent")"))"

(cd "$work" && exec "${runner[@]}" "$agent" start 2>"$work/log") &
pid=$!
sleep "$idle"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the agent ended early:" >&2
  cat "$work/log" >&2
  exit 1
fi
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
echo "idle RSS:      ${rss_kb} KiB after ${idle} s (peak ${hwm_kb} KiB, ${threads} threads)"
