#!/usr/bin/env bash
# The Debian packages as CI checks them (as root), built from debian/ with
# dpkg-buildpackage for each given architecture:
#   1. the tree as git has it (committed and new files, nothing ignored)
#      copied to <build>/deb/qxrchargerzqn-<version>, and the source package
#      made from it (dpkg-source, 3.0 native);
#   2. each architecture's build dependencies installed with apt-get
#      build-dep (the target's libraries as multiarch packages on a cross
#      build, with Debian's cross compiler); then in the copy
#        dpkg-buildpackage -us -uc -b                    this machine's
#        DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -a<arch> -Pcross,nocheck
#      each from a clean build folder, timed;
#   3. their contents checked (contents.sh);
#   4. lintian --pedantic on the source package and on each architecture's
#      packages, every tag shown; any error or warning fails; an override in
#      debian/ must have its reason on the line above it;
#   5. no path of the build machine in any file (build-paths.sh);
#   6. installed on a clean Debian chroot and removed (clean-install.sh),
#      the chroot image cached in <build>/debian-chroot.
# Then, once, the source package rebuilt against a copy of the framework
# headers as an integrator gives them (source-framework.sh) and the plug-in
# built alone with CMake (plugin-only-build.sh), both on a clean chroot. At
# the end one verdict line per architecture.
#   tests/packages/ci.sh <build> <arch>...
#   e.g. tests/packages/ci.sh build amd64 armhf arm64
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build> <arch>..." >&2; exit 2; }
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
archs=("$@")
cache=$build/debian-chroot
work=$build/deb
native=$(dpkg --print-architecture)
jobs=$(nproc)

fail() { echo "packages: FAIL: $*" >&2; exit 1; }
step() { echo "packages: ($((SECONDS - step_start)) s) $*"; step_start=$SECONDS; }
step_start=$SECONDS
apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$@"
}
for tool in lintian:lintian dpkg-buildpackage:dpkg-dev dh:debhelper; do
  command -v "${tool%%:*}" > /dev/null || apt_install "${tool#*:}"
done

# Each lintian override has its reason on the line above.
shopt -s nullglob
for f in "$src"/debian/*.lintian-overrides "$src"/debian/source/*lintian-overrides; do
  awk -v f="$f" '
    /^[^#[:space:]]/ && prev !~ /^#/ { print "packages: FAIL: override without a reason above it in " f ": " $0; bad = 1 }
    { prev = $0 }
    END { exit bad }' "$f" >&2 || exit 1
done
shopt -u nullglob

# 1. The copy and the source package.
version=$(cd "$src" && dpkg-parsechangelog -SVersion)
tree=$work/qxrchargerzqn-$version
rm -rf "$work"
mkdir -p "$tree"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$tree" -xf -
echo "packages: the tree copied to $tree ($(find "$tree" -type f | wc -l) files)"
(cd "$work" && dpkg-source --build "$tree") > "$work/source.log" 2>&1 ||
  { cat "$work/source.log" >&2; fail "dpkg-source failed"; }
dsc=$work/qxrchargerzqn_$version.dsc
[ -f "$dsc" ] || fail "no $dsc"
echo "packages: source package $(basename "$dsc") ($(grep -c '^ [0-9a-f]\{64\} ' "$dsc") file)"

# lint NAME FILE...: lintian, all tags shown; errors and warnings fail.
verdict=""
lint() {
  local name=$1 rc errors warnings pedantic infos
  shift
  echo "lintian $(lintian --version | sed 's/^Lintian v//') --pedantic on ${*##*/}:"
  # (lintian warns that it runs as root; the chroot below needs root.)
  set +e
  lintian --pedantic --display-info --fail-on error,warning "$@" > "$work/lintian-$name.txt" 2> "$work/lintian-$name.err"
  rc=$?
  set -e
  sed 's/^/    /' "$work/lintian-$name.txt"
  grep -v 'running with root privileges is not recommended' "$work/lintian-$name.err" | sed 's/^/    /' >&2 || true
  errors=$(grep -c '^E: ' "$work/lintian-$name.txt" || true)
  warnings=$(grep -c '^W: ' "$work/lintian-$name.txt" || true)
  infos=$(grep -c '^I: ' "$work/lintian-$name.txt" || true)
  pedantic=$(grep -c '^P: ' "$work/lintian-$name.txt" || true)
  verdict="lintian: $errors errors, $warnings warnings, $infos info and $pedantic pedantic tags"
  [ "$rc" -eq 0 ] && [ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ] || fail "$name: $verdict (lintian exit $rc)"
  echo "packages: $name: $verdict"
}
lint source "$dsc"
source_verdict=$verdict

# 2. The builds.
declare -A seconds
for arch in "${archs[@]}"; do
  profiles=()
  options=()
  if [ "$arch" != "$native" ]; then
    profiles=(-Pcross,nocheck)
    options=(nocheck)
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2> /dev/null)
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "packages: adding architecture $arch to dpkg"
      dpkg --add-architecture "$arch"
      apt-get -o DPkg::Lock::Timeout=900 update -qq
    fi
    command -v "$triplet-g++" > /dev/null || apt_install "g++-$triplet"
  fi
  if ! (cd "$tree" && dpkg-checkbuilddeps -a"$arch" "${profiles[@]}") > /dev/null 2>&1; then
    echo "packages: $arch: apt-get build-dep -a$arch ${profiles[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 build-dep -y -qq -a"$arch" "${profiles[@]}" "$tree" \
      > "$work/build-dep-$arch.log" 2>&1 || { cat "$work/build-dep-$arch.log" >&2; fail "$arch: apt-get build-dep failed"; }
  fi
  echo "packages: $arch: DEB_BUILD_OPTIONS='${options[*]}' dpkg-buildpackage -us -uc -b -a$arch ${profiles[*]:+${profiles[*]} }-j$jobs"
  start=$SECONDS
  (cd "$tree" && DEB_BUILD_OPTIONS="${options[*]}" dpkg-buildpackage -us -uc -b -a"$arch" "${profiles[@]}" -j"$jobs") \
    > "$work/build-$arch.log" 2>&1 || { tail -n 60 "$work/build-$arch.log" >&2; fail "$arch: dpkg-buildpackage failed ($work/build-$arch.log)"; }
  seconds[$arch]=$((SECONDS - start))
  tests=$(sed -n 's/^[0-9]*% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$work/build-$arch.log")
  echo "packages: $arch: built in ${seconds[$arch]} s on $jobs cores${tests:+, dh_auto_test ran $tests quick tests}"
done

# 3.-6. The checks of each architecture's packages.
verdicts=()
step "source package and builds done"
for arch in "${archs[@]}"; do
  echo "--- packages for $arch"
  bash "$here/contents.sh" "$work" "$arch"
  lint "$arch" "$work/qxrchargerzqn_${version}_$arch.changes"
  bash "$here/build-paths.sh" "$work/root-$arch" "$src" "$build"
  step "$arch: contents, lintian, build-machine paths done"
  bash "$here/clean-install.sh" "$work" "$arch" "$cache"
  step "$arch: clean install done"
  verdicts+=("packages: $arch: dpkg-buildpackage ${seconds[$arch]} s; $verdict; no build-machine path; installed and removed on a clean Debian 12, nothing left behind")
done

echo "--- the source package against the integrator's framework headers, on a clean chroot"
bash "$here/source-framework.sh" "$dsc" "$cache"
step "the source package against other framework headers done"
echo "--- the plug-in alone, on a clean chroot"
bash "$here/plugin-only-build.sh" "$cache"
step "the plug-in alone done"

echo
echo "packages: all checks in $SECONDS s"
echo "packages: source: $source_verdict"
printf '%s\n' "${verdicts[@]}"
