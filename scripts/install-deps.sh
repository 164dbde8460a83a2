#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build file pkg-config
  libboost1.81-dev libssl-dev openssl nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libnghttp2-dev zlib1g-dev libbz2-dev libzstd-dev
  libgtest-dev libgmock-dev
  coreutils util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
