#!/usr/bin/env bash
# The plug-in built as an integrator builds it, on a clean Debian 12 chroot
# (chroot.sh; as root) that gets nothing but
#   g++ cmake ninja-build libjsoncpp-dev libboost-date-time-dev
# and their dependencies: the plug-in's part of this tree (the top
# CMakeLists.txt, cmake/, TVXSPProcessor/, Drivers/SPQXRChargerZQN/, without
# the framework stand-ins include/ and interface/) in /tmp/src, the
# framework's headers (a copy of the stand-ins) in /opt/framework, then
#   cmake -DZQN_PLUGIN_ONLY=ON -DZQN_FRAMEWORK_INCLUDE_DIR=/opt/framework
# The plug-in must build, need only the runtime libraries and export only
# get_providers.
#   tests/packages/plugin-only-build.sh <cache folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cache=${1:?usage: $0 <cache folder>}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

fail() { echo "plugin-only: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "plugin-only: run as root (chroot)" >&2; exit 1; }
. "$here/chroot.sh"
chroot_start "$cache" plugin-only

packages=(g++ cmake ninja-build libjsoncpp-dev libboost-date-time-dev)
in_root apt-get install -y -q --no-install-recommends "${packages[@]}" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt install ${packages[*]} failed"; }
echo "plugin-only: installed ${packages[*]} ($(grep -c '^Setting up ' "$work/install.log") packages with their dependencies)"
for absent in libgtest-dev libgmock-dev libncurses-dev help2man; do
  ! in_root dpkg -s "$absent" > /dev/null 2>&1 || fail "$absent is installed in the chroot"
done

mkdir -p "$root/tmp/src" "$root/opt/framework"
(cd "$src" && cp -r --parents CMakeLists.txt cmake TVXSPProcessor Drivers/SPQXRChargerZQN "$root/tmp/src/")
cp -r "$src/include" "$src/interface" "$root/opt/framework/"
in_root sh -c 'cmake -S /tmp/src -B /tmp/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZQN_PLUGIN_ONLY=ON -DZQN_FRAMEWORK_INCLUDE_DIR=/opt/framework && cmake --build /tmp/build -j 4' \
  > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "the plug-in-only build failed"; }
plugin=/tmp/build/Drivers/SPQXRChargerZQN/qxrchargerzqn.so
[ -f "$root$plugin" ] || fail "no $plugin"
grep -F 'framework headers: /opt/framework' "$work/build.log" | sed 's/^-- /plugin-only: /'

needed=$(in_root readelf -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | xargs)
for lib in $needed; do
  case $lib in
    # ld-linux: the dynamic loader, for the thread-local storage of the
    # driver's log lines (__tls_get_addr); part of libc6 like libc.
    libstdc++.so.* | libm.so.* | libgcc_s.so.* | libc.so.* | ld-linux*.so.*) ;;
    *) fail "the plug-in needs $lib" ;;
  esac
done
exported=$(in_root nm -D --defined-only "$plugin" | awk '$2 ~ /^[TDBVWRi]$/ {print $3}' | sort | xargs)
[ "$exported" = "get_providers" ] || fail "the plug-in exports: $exported"
echo "plugin-only: built $plugin in a chroot with only ${packages[*]}: NEEDED $needed; exports $exported"
