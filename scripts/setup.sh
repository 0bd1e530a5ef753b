#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine (run as root).
# Quick when everything is present: apt is only asked for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config binutils
  libgtest-dev libgmock-dev
  libjsoncpp-dev libboost-date-time-dev libncurses-dev
  clang libclang-rt-14-dev clang-format
  valgrind
  tmux help2man
  tshark python3
  can-utils python3-can  # tests/vcan: Debian's CAN tools unmodified on the virtual bus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
