#!/usr/bin/env bash
# Cross-builds everything (plug-in, host library and programs, virtual bus,
# simulator, tools, tests) for an ARM controller, in build-cross-<arch>.
#   scripts/cross-build.sh <armhf|arm64> [build dir] [extra cmake arguments...]
# Installs what is missing first (Debian's cross compiler, qemu-user and the
# target's -dev packages as multiarch packages); quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 <armhf|arm64> [build dir] [cmake arguments...]" >&2; exit 2; }
arch=${1:-}
case "$arch" in
  armhf) triplet=arm-linux-gnueabihf ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *) usage ;;
esac
shift
build=${1:-build-cross-$arch}
shift || true

# Build machine's tools, then the target's libraries (multiarch).
packages=(
  cmake ninja-build dpkg-dev file qemu-user help2man
  "g++-$triplet" "binutils-$triplet"
  "libjsoncpp-dev:$arch" "libboost-date-time-dev:$arch" "libncurses-dev:$arch"
  "libgtest-dev:$arch" "libgmock-dev:$arch"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-build: missing ${missing[*]}; run this as root once to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "cross-build: adding architecture $arch to dpkg"
    dpkg --add-architecture "$arch"
  fi
  echo "cross-build: installing ${missing[*]}"
  # Another apt run (a second cross build, the VM's preparation) may hold the
  # lock: wait for it rather than fail.
  apt_opts=(-o DPkg::Lock::Timeout=900 -y -qq --no-install-recommends)
  apt-get "${apt_opts[@]:0:2}" update -qq
  # A multiarch library must have the same version for every architecture:
  # apt raises the build machine's copy (libc6, libssl3, ...) to match when
  # the archive holds a newer one.
  apt-get install "${apt_opts[@]}" "${missing[@]}"
fi

mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" "$@" \
  > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build"
echo "cross-build: $arch built in $build"
