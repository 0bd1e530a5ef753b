#!/usr/bin/env bash
# The packages of each given build folder (one per architecture), as CI
# checks them (as root):
#   1. made and their contents checked (contents.sh);
#   2. lintian (Debian's) on both packages, every tag shown; any error or
#      warning fails; an override must have a comment line (its reason)
#      right above it;
#   3. no path of the build machine in any file (build-paths.sh);
#   4. installed on a clean Debian chroot and removed (clean-install.sh),
#      the chroot image cached under the first build folder.
# Then, once, the plug-in built alone on a clean chroot that has only a
# compiler, CMake, Ninja and JsonCpp's and Boost.Date_Time's headers
# (plugin-only-build.sh). At the end one verdict line per architecture.
#   tests/packages/ci.sh <build> [<build>...]
#   e.g. tests/packages/ci.sh build build-cross-armhf build-cross-arm64
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <build> [<build>...]" >&2; exit 2; }
if ! command -v lintian > /dev/null; then
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends lintian
fi
cache=$(cd "$1" && pwd)/debian-chroot

fail() { echo "packages: FAIL: $*" >&2; exit 1; }

# Each override in packaging/lintian/ has its reason on the line above.
for f in "$here"/../../packaging/lintian/*; do
  awk -v f="$f" '
    /^[^#[:space:]]/ && prev !~ /^#/ { print "packages: FAIL: override without a reason above it in " f ": " $0; bad = 1 }
    { prev = $0 }
    END { exit bad }' "$f" >&2 || exit 1
done

verdicts=()
for b in "$@"; do
  build=$(cd "$b" && pwd)
  conf=$build/packaging/deb.conf
  [ -f "$conf" ] || fail "$build is not configured"
  arch=$(sed -n 's/^arch=//p' "$conf")
  echo "--- packages of $build ($arch)"
  cmake --build "$build" --target qxrchargerzqn zqn-man-pages > "$build/packages-build.log" 2>&1 ||
    { cat "$build/packages-build.log" >&2; fail "$arch: build failed"; }
  bash "$here/contents.sh" "$build"

  debs=("$build"/packages/*.deb)
  echo "lintian $(lintian --version | sed 's/^Lintian v//') on ${debs[*]##*/}:"
  # (lintian warns that it runs as root; the chroot below needs root.)
  set +e
  lintian --display-info --fail-on error,warning "${debs[@]}" > "$build/packages/lintian.txt" 2> "$build/packages/lintian.err"
  rc=$?
  set -e
  sed 's/^/    /' "$build/packages/lintian.txt"
  grep -v 'running with root privileges is not recommended' "$build/packages/lintian.err" | sed 's/^/    /' >&2 || true
  errors=$(grep -c '^E: ' "$build/packages/lintian.txt" || true)
  warnings=$(grep -c '^W: ' "$build/packages/lintian.txt" || true)
  infos=$(grep -c '^I: ' "$build/packages/lintian.txt" || true)
  verdict="lintian: $errors errors, $warnings warnings, $infos info tags"
  [ "$rc" -eq 0 ] && [ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ] || fail "$arch: $verdict (lintian exit $rc)"
  echo "packages: $arch: $verdict"

  bash "$here/build-paths.sh" "$build"
  bash "$here/clean-install.sh" "$build" "$cache"
  verdicts+=("packages: $arch: $verdict; no build-machine path; installed and removed on a clean Debian 12, nothing left behind")
done

echo "--- the plug-in alone, on a clean chroot"
bash "$here/plugin-only-build.sh" "$cache"

echo
printf '%s\n' "${verdicts[@]}"
