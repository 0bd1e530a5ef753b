#!/usr/bin/env bash
# The plug-in built alone (ZQN_PLUGIN_ONLY=ON) against framework headers
# from another folder (ZQN_FRAMEWORK_INCLUDE_DIR), as an integrator builds it
# against the real framework's:
#   1. a copy of interface/ and include/ in a folder outside the tree; the
#      build succeeds, and the compiler's dependency records show every
#      framework header read from the copy and none from the tree's stand-ins;
#   2. the copy with a deliberate difference (an #error line added to its
#      TVXSPDevice.h): the build fails on exactly that line of the copy.
# The plug-in-only build finds no GoogleTest, JsonCpp library or host.
#   tests/packages/framework-headers.sh [work folder]  (default: a temporary one)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/zqn-framework-headers.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
jobs=${ZQN_JOBS:-6}
fw=$work/framework
build=$work/build
rm -rf "$fw" "$build"
mkdir -p "$fw"
cp -r "$src/include" "$src/interface" "$fw/"

fail() { echo "framework-headers: FAIL: $*" >&2; exit 1; }
configure() {
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQN_PLUGIN_ONLY=ON \
    -DZQN_FRAMEWORK_INCLUDE_DIR="$fw" > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configure failed"; }
}

# 1. The copy as it is.
configure
cmake --build "$build" -j "$jobs" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build against the copy failed"; }
plugin=$build/Drivers/SPQXRChargerZQN/qxrchargerzqn.so
[ -f "$plugin" ] || fail "no $plugin"
ninja -C "$build" -t deps > "$work/deps.txt"
from_copy=$(grep -cF "$fw/" "$work/deps.txt" || true)
from_tree=$(grep -E "^ +$src/(include|interface)/" "$work/deps.txt" || true)
[ "$from_copy" -gt 0 ] || fail "no object read a header of $fw"
[ -z "$from_tree" ] || fail "objects read the tree's stand-ins:
$from_tree"
echo "framework-headers: plug-in built against $fw: $from_copy header reads from the copy, none from $src/include or $src/interface"
for pkg in GTest jsoncpp; do
  ! grep -qE "^${pkg}_DIR:PATH=/" "$build/CMakeCache.txt" || fail "the plug-in-only build found $pkg"
done
built=$(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\.\(so\|a\)\|[^:/]*zqn-[^:/]*\): .*/\1/p' | grep / | sort -u | tr '\n' ' ')
echo "framework-headers: the plug-in-only build found no GoogleTest or JsonCpp library and makes: $built"

# 2. The copy with a deliberate difference.
echo '#error "framework header of the copy"' >> "$fw/interface/TVXSPDevice.h"
configure
if cmake --build "$build" -j "$jobs" > "$work/build.log" 2>&1; then
  fail "the build did not read the changed $fw/interface/TVXSPDevice.h"
fi
grep -F "$fw/interface/TVXSPDevice.h" "$work/build.log" | grep -qF 'framework header of the copy' ||
  { cat "$work/build.log" >&2; fail "the build failed, but not on the line added to the copy"; }
echo "framework-headers: with a line added to the copy's TVXSPDevice.h the build stops there: $(grep -m1 -F 'framework header of the copy' "$work/build.log")"
