#!/usr/bin/env bash
# Sets up the machine, builds the release agents (this machine's and the device's) and the test builds, and runs
# every test: natively under AddressSanitizer and UndefinedBehaviorSanitizer, and the device build under qemu.
# The device's tests are built in its release tree (build/release-armhf), from the objects of its release agent.
# Each phase reports its duration; README.md quotes them.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
jobs="$(nproc)"

durations=()
# phase NAME CMD...: runs CMD and reports how long it took.
phase() {
  local name=$1 started=$SECONDS
  shift
  echo "== $name"
  "$@"
  durations+=("$(printf '%-34s %5d s' "$name" $((SECONDS - started)))")
  echo "== $name: $((SECONDS - started)) s"
}
background=""
trap '[ -z "$background" ] || kill -- -"$background" 2>/dev/null || true
      echo "== phases:"; printf "   %s\n" "${durations[@]}"; echo "   total: $SECONDS s"' EXIT

# The cases that take turns on the test registry's image (the longest, the agent's log soak among them) mostly wait;
# they run as one chain beside as many other cases as there are processors.
native_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    VELKORA_AGENT_BIN="$repo/build/release/agent" \
    VELKORA_AGENT_ARMHF_BIN="$repo/build/release-armhf/agent" VELKORA_AGENT_ARMHF_RUNNER=qemu-arm-static \
    tests/env/with-docker-env.sh ctest --test-dir build/test --output-on-failure -j $((jobs + 1))
}
armhf_tests() {
  VELKORA_AGENT_BIN="$repo/build/release-armhf/agent" VELKORA_AGENT_RUNNER=qemu-arm-static \
    ctest --test-dir build/release-armhf --output-on-failure -j "$jobs" --label-exclude native-only
}

phase "set-up" scripts/install-deps.sh
phase "release agent (host)" scripts/build-release.sh host
phase "release agent (armhf)" scripts/build-release.sh armhf with-tests

# Line tables (-g1) are what the sanitizers' reports need; full debug information would double the objects.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKORA_SANITIZE=ON -DVELKORA_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
phase "native test build (sanitizers)" cmake --build build/test
# The native tests drive build/release/agent and (in the sandbox, under qemu) build/release-armhf/agent, with a
# test Docker Engine and registry.
# The native tests mostly wait on their peers: the device's test build takes the processors meanwhile, at idle
# priority so that it never holds up a test; what is left of it is the next phase.
armhf_log=build/release-armhf/test-build.log
set -m
chrt --idle 0 cmake --build build/release-armhf </dev/null >"$armhf_log" 2>&1 &
background=$!
set +m
phase "native tests" native_tests
armhf_test_build() {
  local status=0
  wait "$background" || status=$?
  background=""
  cat "$armhf_log"
  return "$status"
}
phase "armhf test build (rest)" armhf_test_build
# Under qemu, driving build/release-armhf/agent.
phase "armhf tests (qemu)" armhf_tests
