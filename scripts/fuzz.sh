#!/usr/bin/env bash
# Fuzzes the agent's parsers of outside input with libFuzzer (clang, AddressSanitizer, UndefinedBehaviorSanitizer),
# in a tree of its own (build/fuzz); not part of scripts/test.sh, whose test build replays the corpora instead.
#   scripts/fuzz.sh build                       installs clang and libFuzzer if missing, builds every target
#   scripts/fuzz.sh list                        names the targets
#   scripts/fuzz.sh run TARGET [SECONDS]        fuzzes one target (default 600 s)
#   scripts/fuzz.sh all [SECONDS] [PARALLEL] [TARGET...]
#                                               fuzzes every target (or those named) for SECONDS each, PARALLEL at a
#                                               time (default 600 s, 2), one process per target
#   scripts/fuzz.sh replay TARGET FILE...       runs the given inputs once, as a finding is checked after its mend
# New inputs collect in build/fuzz/corpus/TARGET (the seeds in fuzz/corpus/TARGET are only read), findings in
# build/fuzz/findings/TARGET, each run's output in build/fuzz/logs/TARGET.log. A hang over 1 s on one input and a
# process over 256 MiB count as findings.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
tree=build/fuzz

# The names listed in fuzz/targets.cmake.
targets() {
  sed -n '/^set(VELKORA_FUZZ_TARGETS/,/)/p' fuzz/targets.cmake | sed 's/set(VELKORA_FUZZ_TARGETS//; s/)//' |
    tr -s ' ' '\n' | grep -v '^$'
}

install_tools() {
  local packages=(clang libfuzzer-14-dev lld) missing=() as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends "${missing[@]}"
  fi
}

build() {
  install_tools
  CC=clang CXX=clang++ cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DVELKORA_SANITIZE=ON -DVELKORA_WERROR=ON -DVELKORA_TESTS=OFF -DVELKORA_FUZZ=ON >/dev/null
  local names=()
  mapfile -t names < <(targets)
  cmake --build "$tree" -j "${FUZZ_BUILD_JOBS:-3}" --target "${names[@]/#/fuzz_}"
}

# The quarantine of freed memory would otherwise count towards the 256 MiB. The targets' files go to memory where
# it can take them: a disk's occasional stall on a removal would pass for a hang.
sanitizer_env() {
  export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:malloc_context_size=20
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  local scratch="$repo/$tree/tmp"
  [[ -d /dev/shm && -w /dev/shm ]] && scratch=/dev/shm/velkora-fuzz
  mkdir -p "$scratch"
  export TMPDIR="$scratch"
}

executable() {
  local exe="$tree/fuzz/$1"
  [[ -x $exe ]] || { echo "no target $1 (scripts/fuzz.sh build; scripts/fuzz.sh list)" >&2; exit 2; }
  echo "$exe"
}

# run TARGET SECONDS: one process on one core; prints the final figures on one line.
run() {
  local name=$1 seconds=$2 exe
  exe="$(executable "$name")"
  sanitizer_env
  mkdir -p "$tree/corpus/$name" "$tree/findings/$name" "$tree/logs"
  local log="$tree/logs/$name.log" status=0
  "$exe" "$tree/corpus/$name" "fuzz/corpus/$name" -rss_limit_mb=256 -timeout=1 -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$tree/findings/$name/" >"$log" 2>&1 || status=$?
  local done_line execs
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)"
  execs="$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log")"
  printf '%-22s exit %-3s exec/s %-7s %s\n' "$name" "$status" "${execs:-?}" \
    "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$done_line" || echo "no final figures, see $log")"
  return "$status"
}

case "${1:-}" in
  build) build ;;
  list) targets ;;
  run) [[ $# -ge 2 ]] || { echo "usage: $0 run TARGET [SECONDS]" >&2; exit 2; }; run "$2" "${3:-600}" ;;
  all)
    seconds=${2:-600} parallel=${3:-2}
    shift $(($# < 3 ? $# : 3))
    export -f run sanitizer_env executable
    export tree repo
    # shellcheck disable=SC2016  # expanded by the inner shell
    { if (($#)); then printf '%s\n' "$@"; else targets; fi; } |
      xargs -P "$parallel" -I{} bash -c 'run "$1" "$2"' _ {} "$seconds"
    ;;
  replay)
    [[ $# -ge 3 ]] || { echo "usage: $0 replay TARGET FILE..." >&2; exit 2; }
    exe="$(executable "$2")"
    shift 2
    sanitizer_env
    "$exe" -rss_limit_mb=256 -timeout=1 "$@"
    ;;
  *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
