#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, for the host and for the armhf cross build;
# `scripts/install-deps.sh bench` adds those of the benchmarks in bench/.
# Safe to run again: it installs only what is missing.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

host_packages=(
  build-essential cmake ninja-build file pkg-config
  libboost1.81-dev libssl-dev openssl nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev
  libnghttp2-dev zlib1g-dev libbz2-dev libzstd-dev
  libgtest-dev libgmock-dev
  # The sanitizer build's test executables link with lld.
  lld
  coreutils util-linux procps iproute2 tar gawk python3
  # Fixtures: ZIP entries compressed with zstd, and a reference request signer.
  python3-zstandard python3-botocore
  # The tests' real peers: a Docker Engine with a registry, a proxy.
  docker.io docker-registry busybox-static apache2-utils tinyproxy
  # The updater script's own tools, and its linter.
  bash curl shellcheck
  # The web page's browser tests (headless Chromium) and the script that draws its images.
  chromium chromium-driver python3-selenium python3-pil tzdata
)
# The device's libraries, from Debian's armhf multiarch packages, and the emulator that runs its tests here.
armhf_packages=(
  crossbuild-essential-armhf qemu-user-static
  libssl-dev:armhf libyaml-cpp0.7:armhf libgtest-dev:armhf libgmock-dev:armhf
  libnghttp2-dev:armhf zlib1g-dev:armhf libbz2-dev:armhf libzstd-dev:armhf
)
# Only the benchmarks use these: the web server's load generator and the server it is compared with.
bench_packages=(nghttp2-client nginx)
[[ ${1:-} == bench ]] && host_packages+=("${bench_packages[@]}")

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
apt_get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q "$@"; }

updated=false
update_once() {
  $updated || apt_get update
  updated=true
}

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${as_root[@]}" dpkg --add-architecture armhf
  updated=false
  update_once
fi

missing=()
for p in "${host_packages[@]}" "${armhf_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  update_once
  apt_get install -y --no-install-recommends "${missing[@]}"
fi

# libyaml-cpp-dev cannot be installed for two architectures at once: the armhf archive is unpacked beside the
# build instead (its headers are the host package's).
armhf_deps="$repo/build/deps/armhf"
if [[ ! -f $armhf_deps/usr/lib/arm-linux-gnueabihf/libyaml-cpp.a ]]; then
  update_once
  download="$(mktemp -d)"
  chmod 1777 "$download"  # apt downloads as its own unprivileged user
  (cd "$download" && apt-get -q download libyaml-cpp-dev:armhf)
  mkdir -p "$armhf_deps"
  dpkg-deb -x "$download"/libyaml-cpp-dev_*_armhf.deb "$armhf_deps"
  rm -rf "$download"
fi
