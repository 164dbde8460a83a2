#!/usr/bin/env bash
# Builds the release agent, one fully static, stripped executable:
#   scripts/build-release.sh          -> build/release/agent (this machine's architecture)
#   scripts/build-release.sh armhf    -> build/release-armhf/agent (32-bit ARMv7 hard-float, the device)
# A second argument `with-tests` also configures the tests in that tree (scripts/test.sh builds them there, from the
# same objects as the agent); only the agent is built here either way.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-host}" in
  host) dir=build/release; cross=(); expect=() ;;
  armhf) dir=build/release-armhf; cross=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake); expect=("ARM, EABI5") ;;
  *) echo "usage: $0 [host|armhf] [with-tests]" >&2; exit 2 ;;
esac
case "${2:-}" in
  with-tests) tests=ON ;;
  "") tests=OFF ;;
  *) echo "usage: $0 [host|armhf] [with-tests]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_STATIC=ON -DVELKORA_TESTS=$tests -DVELKORA_WERROR=ON \
  "${cross[@]}" >/dev/null
cmake --build "$dir" --target agent

description=$(file -b "$dir/agent")
for property in "statically linked" "stripped" "${expect[@]}"; do
  if [[ $description != *"$property"* || $description == *"not $property"* ]]; then
    echo "$dir/agent is not $property: $description" >&2
    exit 1
  fi
done
echo "$dir/agent: $description"
