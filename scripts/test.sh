#!/usr/bin/env bash
# Sets up the machine, builds the release agent and the sanitizer test build, and runs every test.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"

scripts/install-deps.sh
scripts/build-release.sh

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKORA_SANITIZE=ON -DVELKORA_WERROR=ON >/dev/null
cmake --build build/test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The system tests drive the release executable, the one that ships.
export VELKORA_AGENT_BIN="$repo/build/release/agent"
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
