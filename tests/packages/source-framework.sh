#!/usr/bin/env bash
# The source package rebuilt as an integrator rebuilds it against the host
# framework's own headers, on a clean Debian 12 chroot (chroot.sh; as root):
#   1. the integrator's headers package: a copy of this tree's framework
#      headers (include/, interface/) in /usr/include/zqn-test-framework,
#      with one deliberate difference: its TVXSPDevice.h defines a string
#      the stand-ins do not have, kept in every object that includes it;
#      packed as zqn-test-framework-dev and installed with apt;
#   2. the source package unpacked (dpkg-source -x), that package added to
#      its Build-Depends for the profile pkg.qxrchargerzqn.framework, and
#        apt-get build-dep -P pkg.qxrchargerzqn.framework ./
#        DEB_BUILD_PROFILES=pkg.qxrchargerzqn.framework \
#        DEB_BUILD_OPTIONS=framework=/usr/include/zqn-test-framework dpkg-buildpackage -us -uc -b
#   3. the build made the plug-in package (and its -dbgsym) alone; the
#      compiler's dependency records show every framework header read from
#      the installed copy and none from the source's stand-ins; the packaged
#      plug-in holds the copy's string; the chroot got no GoogleTest,
#      ncurses or help2man.
#   tests/packages/source-framework.sh <.dsc> <cache folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
dsc=$(cd "$(dirname "${1:?usage: $0 <.dsc> <cache folder>}")" && pwd)/$(basename "$1")
cache=${2:?usage: $0 <.dsc> <cache folder>}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

fail() { echo "source-framework: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "source-framework: run as root (chroot)" >&2; exit 1; }
[ -f "$dsc" ] || fail "no $dsc"
. "$here/chroot.sh"
chroot_start "$cache" source-framework

fw=/usr/include/zqn-test-framework
mark="framework headers of the integrator's copy"

# 1. The integrator's headers package.
pkg=$work/zqn-test-framework-dev
mkdir -p "$pkg/DEBIAN" "$pkg$fw"
cp -r "$src/include" "$src/interface" "$pkg$fw/"
printf '\n// Only in this copy.\nstatic const char zqn_test_framework_mark[] __attribute__((used)) = "%s";\n' "$mark" \
  >> "$pkg$fw/interface/TVXSPDevice.h"
cat > "$pkg/DEBIAN/control" << EOF
Package: zqn-test-framework-dev
Version: 1.0
Architecture: all
Maintainer: test <test@example.org>
Description: framework headers of an integrator (test copy)
EOF
dpkg-deb --root-owner-group --build "$pkg" "$work/zqn-test-framework-dev_1.0_all.deb" > /dev/null
mkdir -p "$root/tmp/in"
cp "$work/zqn-test-framework-dev_1.0_all.deb" "$root/tmp/in/"
in_root apt-get install -y -q --no-install-recommends /tmp/in/zqn-test-framework-dev_1.0_all.deb > "$work/headers.log" 2>&1 ||
  { cat "$work/headers.log" >&2; fail "apt install of the headers package failed"; }
echo "source-framework: installed zqn-test-framework-dev: the copy of the framework headers in $fw, its TVXSPDevice.h with a string of its own"

# 2. The source package, its build dependencies for the profile, the build.
cp "$dsc" "$(dirname "$dsc")"/qxrchargerzqn_*.tar.* "$root/tmp/in/"
# dpkg-source comes with dpkg-dev, which the build needs anyway.
in_root apt-get install -y -q --no-install-recommends dpkg-dev > "$work/dpkg-dev.log" 2>&1 ||
  { cat "$work/dpkg-dev.log" >&2; fail "apt install dpkg-dev failed"; }
in_root sh -c "cd /tmp/in && dpkg-source -x $(basename "$dsc") /tmp/src" > "$work/extract.log" 2>&1 ||
  { cat "$work/extract.log" >&2; fail "dpkg-source -x failed"; }
sed -i 's/^Build-Depends:$/Build-Depends:\n zqn-test-framework-dev <pkg.qxrchargerzqn.framework>,/' "$root/tmp/src/debian/control"
grep -q '^ zqn-test-framework-dev <pkg.qxrchargerzqn.framework>,$' "$root/tmp/src/debian/control" ||
  fail "could not add the headers package to debian/control's Build-Depends"
in_root sh -c 'cd /tmp/src && apt-get build-dep -y -q -P pkg.qxrchargerzqn.framework ./' > "$work/build-dep.log" 2>&1 ||
  { cat "$work/build-dep.log" >&2; fail "apt-get build-dep -P pkg.qxrchargerzqn.framework failed"; }
echo "source-framework: apt-get build-dep -P pkg.qxrchargerzqn.framework: $(grep -c '^Setting up ' "$work/build-dep.log") packages"
for absent in libgtest-dev libgmock-dev libncurses-dev help2man; do
  ! in_root dpkg -s "$absent" > /dev/null 2>&1 || fail "$absent is installed in the chroot"
done
in_root sh -c "cd /tmp/src && DEB_BUILD_PROFILES=pkg.qxrchargerzqn.framework DEB_BUILD_OPTIONS=framework=$fw \
  dpkg-buildpackage -us -uc -b -j$(nproc)" > "$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage with the profile failed"; }
grep -qF -- "-- framework headers: $fw " "$work/build.log" || fail "cmake did not take the framework headers of $fw"
echo "source-framework: cmake: $(grep -F -- "-- framework headers: $fw " "$work/build.log" | sed 's/^-- //')"

# 3. What was built, and from which headers.
built=$(cd "$root/tmp" && ls ./*.deb | xargs -n1 basename | xargs)
case $built in
  "qxrchargerzqn-dbgsym_"*"_$(dpkg --print-architecture).deb qxrchargerzqn_"*"_$(dpkg --print-architecture).deb") ;;
  *) fail "the profile's build made: $built (expected the plug-in package and its -dbgsym alone)" ;;
esac
obj=$(cd "$root/tmp/src" && ls -d obj-*)
in_root ninja -C "/tmp/src/$obj" -t deps > "$work/deps.txt"
from_copy=$(grep -cF " $fw/" "$work/deps.txt" || true)
from_tree=$(grep -E "^ +/tmp/src/(include|interface)/" "$work/deps.txt" || true)
[ "$from_copy" -gt 0 ] || fail "no object read a header of $fw"
[ -z "$from_tree" ] || fail "objects read the source's stand-ins:
$from_tree"
deb=$(cd "$root/tmp" && ls qxrchargerzqn_*.deb)
mkdir "$work/plugin"
dpkg-deb -x "$root/tmp/$deb" "$work/plugin"
plugin=$(cd "$work/plugin" && find . -name qxrchargerzqn.so)
[ -n "$plugin" ] || fail "no qxrchargerzqn.so in $deb"
[ "$(strings "$work/plugin/$plugin" | grep -cxF "$mark")" -gt 0 ] || fail "the plug-in in $deb does not hold the copy's string"
echo "source-framework: $built; $from_copy header reads from $fw, none from the source's include/ or interface/; ${plugin#.} in $deb holds the copy's \"$mark\""
