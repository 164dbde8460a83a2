#!/usr/bin/env bash
# Sets up the machine, builds the release agents (this machine's and the device's) and the test builds, and runs
# every test: natively under AddressSanitizer and UndefinedBehaviorSanitizer, and the device build under qemu.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
jobs="$(nproc)"

scripts/install-deps.sh
scripts/build-release.sh host
scripts/build-release.sh armhf

echo "== native tests (sanitizers), driving build/release/agent and (in the sandbox, under qemu)"
echo "   build/release-armhf/agent, with a test Docker Engine and registry"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKORA_SANITIZE=ON -DVELKORA_WERROR=ON >/dev/null
cmake --build build/test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  VELKORA_AGENT_BIN="$repo/build/release/agent" \
  VELKORA_AGENT_ARMHF_BIN="$repo/build/release-armhf/agent" VELKORA_AGENT_ARMHF_RUNNER=qemu-arm-static \
  tests/env/with-docker-env.sh ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== armhf tests under qemu, driving build/release-armhf/agent"
cmake -S . -B build/test-armhf -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKORA_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake >/dev/null
cmake --build build/test-armhf
VELKORA_AGENT_BIN="$repo/build/release-armhf/agent" VELKORA_AGENT_RUNNER=qemu-arm-static \
  ctest --test-dir build/test-armhf --output-on-failure -j "$jobs" --label-exclude native-only
