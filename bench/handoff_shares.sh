#!/usr/bin/env bash
# What share of a process's sampled CPU time goes to handing work between its threads, from a `perf record -g`
# (or --call-graph dwarf) file: "waking" is every sample whose stack wakes another thread (a condition variable's
# signal, a futex wake, the interruption of a reactor's epoll_wait through its eventfd), "switching" every sample
# whose stack goes to sleep on, or comes back from, a futex or the scheduler (the switch itself). The rest is the
# work and the waits for I/O.
# Usage: bench/handoff_shares.sh PERF_DATA
set -euo pipefail
(($# == 1)) || { echo "usage: $0 PERF_DATA" >&2; exit 2; }
perf script --no-inline -i "$1" -F ip,sym 2>/dev/null | awk -v RS= '
  {
    total++
    if ($0 ~ /pthread_cond_signal|futex_wake|try_to_wake_up|epoll_reactor::interrupt|eventfd_write|eventfd_signal/) waking++
    else if ($0 ~ /__schedule|finish_task_switch|futex_wait|pthread_cond_wait|\<schedule\>/) switching++
  }
  END {
    if (total == 0) { print "no samples"; exit 1 }
    printf "samples=%d waking_pct=%.1f switching_pct=%.1f other_pct=%.1f\n", total, 100 * waking / total,
      100 * switching / total, 100 * (total - waking - switching) / total
  }'
