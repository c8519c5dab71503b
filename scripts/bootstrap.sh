#!/usr/bin/env bash
# Installs every Debian package that building, testing and running kiln needs.
# Safe to re-run: packages already present are left alone and apt is only
# consulted when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache git
  # libraries
  libfmt-dev libyaml-cpp-dev libyaml-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libboost1.81-dev libssl-dev libnghttp2-dev
  libcurl4-openssl-dev libjwt-dev libcrypt-dev libarchive-dev libusb-1.0-0-dev
  # compressing the answers the daemon builds itself (the API document)
  zlib1g-dev libbrotli-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # JSON Schema validation of the daemon's answers against the API document
  libvalijson-dev
  # fuzz targets (scripts/fuzz.sh): libFuzzer and the sanitizer runtimes;
  # clang 19: Debian's clang 14 and 16 report __cpp_concepts 201907L, and
  # libstdc++ 12 only offers <expected> from 202002L on
  clang-19 libclang-rt-19-dev
  # runtime tools
  qemu-system-arm qemu-utils qemu-efi-aarch64 ipxe-qemu xorriso iproute2 bzip2
  procps util-linux
  # the network tests: the host pings guests on a bridge network
  iputils-ping
  # ACME test server
  pebble
  # guest image for the end-to-end tests (scripts/guest-fixture.sh): file
  # systems, partition table and initramfs built without loop devices
  e2fsprogs dosfstools mtools fdisk cpio binutils xz-utils zstd
  # the web UI's browser tests drive Debian's Chromium (never a downloaded one)
  chromium fonts-dejavu-core
)
# The web UI is built with Node.js and npm. A machine that already has them
# (from Debian or elsewhere) keeps its own; otherwise Debian's are installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
