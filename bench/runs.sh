# Sourced by the benchmark scripts: runs of a benchmark that prints one line of NAME=VALUE fields each, and their
# medians.

# Runs the calling script again under tests/env/with-docker-env.sh, unless it already runs there, so that the
# Docker test environment is started once for all runs.
once_in_docker_env() { # the script's arguments
  if [[ -z ${VELKORA_TEST_DOCKER_SOCKET:-} ]]; then
    exec "$repo/tests/env/with-docker-env.sh" "$0" "$@"
  fi
}

# Runs COMMAND, adds its output to FILE and its errors to FILE.err, and tells how it went.
record() { # FILE COMMAND...
  local file="$1"
  shift
  if "$@" >>"$file" 2>>"$file.err"; then
    echo "  $(basename "$file"): $(tail -n1 "$file")" >&2
  else
    echo "  $(basename "$file"): failed: $(tail -n5 "$file.err")" >&2
  fi
}

# RUNS rounds of the caller's `measure NAME BINARY`: A alone, or with a baseline A and B in turn (A B, then B A, ...),
# so that a change of the machine's speed touches both alike.
run_in_turn() { # RUNS AGENT [BASELINE]
  local runs="$1" agent="$2" baseline="${3:-}" round
  for ((round = 1; round <= runs; round++)); do
    echo "round $round of $runs" >&2
    if [[ -z $baseline ]]; then
      measure A "$agent"
    elif ((round % 2)); then
      measure A "$agent"; measure B "$baseline"
    else
      measure B "$baseline"; measure A "$agent"
    fi
  done
}

# What the medians below are of: the number of runs of A (and B) in DIR, after PREFIX; then which agent is A (with
# A_NOTE behind it) and which is B.
runs_heading() { # DIR AGENT BASELINE_OR_EMPTY [PREFIX] [A_NOTE]
  local dir="$1" agent="$2" baseline="$3" prefix="${4:-}" note="${5:-}"
  echo "${prefix}medians of $(wc -l <"$dir/A" 2>/dev/null || echo 0) runs of A${baseline:+ and $(wc -l <"$dir/B" 2>/dev/null || echo 0) of B}"
  echo "A: $agent$note"
  if [[ -n $baseline ]]; then echo "B: $baseline"; fi
}

# The median of one figure over a file's lines.
median() { # FILE FIGURE
  tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

# One row per figure: A's median, and with a file for B its median and the ratio A/B of the medians.
print_medians() { # FILE_A FILE_B_OR_EMPTY FIGURE...
  local a_file="$1" b_file="$2" a b ratio
  shift 2
  printf '%-20s %12s %12s %8s\n' figure A "${b_file:+B}" "${b_file:+A/B}"
  for figure in "$@"; do
    a=$(median "$a_file" "$figure")
    if [[ -n $b_file ]]; then
      b=$(median "$b_file" "$figure")
      ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {if (b + 0 == 0) print "-"; else printf "%.3f", a / b}')
      printf '%-20s %12s %12s %8s\n' "$figure" "$a" "$b" "$ratio"
    else
      printf '%-20s %12s\n' "$figure" "$a"
    fi
  done
}
