#!/usr/bin/env bash
# Builds the release agent: one fully static, stripped executable at build/release/agent.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_STATIC=ON -DVELKORA_TESTS=OFF \
  -DVELKORA_WERROR=ON >/dev/null
cmake --build build/release --target agent

description=$(file -b build/release/agent)
for property in "statically linked" "stripped"; do
  if [[ $description != *"$property"* ]]; then
    echo "build/release/agent is not $property: $description" >&2
    exit 1
  fi
done
if [[ $description == *"not stripped"* ]]; then
  echo "build/release/agent is not stripped: $description" >&2
  exit 1
fi
echo "build/release/agent: $description"
