#!/usr/bin/env bash
# Builds the Debian packages of a build folder from a staged install:
#   packaging/make-debs.sh <build> [out]        (out: <build>/packages)
#
# For each package (qxrchargerzqn: the plug-in; qxrchargerzqn-tools: the
# rest) it installs the package's CMake component under <out>/root-<package>
# with prefix /usr, strips every ELF file and keeps its debug information
# apart in <out>/debug/.build-id/<xx>/<rest>.debug (by GNU build id, where
# gdb looks for it when that folder is given as debug-file-directory), adds
# the copyright file, the changelog and any lintian overrides from
# packaging/, writes the control file from packaging/<package>.control and
# the md5sums, and builds <out>/<package>_<version>_<arch>.deb. Each
# package's Depends are those dpkg-shlibdeps finds for its ELF files (the
# target architecture's libraries on a cross build).
#
# What it knows of the build (version, architecture, maintainer, binutils)
# comes from <build>/packaging/deb.conf, written by CMake.
set -euo pipefail

usage() { echo "usage: $0 <build> [out]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=${2:-$build/packages}
conf=$build/packaging/deb.conf
[ -f "$conf" ] || { echo "make-debs: $conf missing: configure $build first" >&2; exit 1; }

declare -A cfg
while IFS= read -r line; do
  [ -n "$line" ] && cfg[${line%%=*}]=${line#*=}
done < "$conf"
version=${cfg[version]}
arch=${cfg[arch]}
maintainer=${cfg[maintainer]}
objcopy=${cfg[objcopy]:-objcopy}
strip=${cfg[strip]:-strip}

# The changelog's latest entry must be this version.
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$here/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "make-debs: packaging/changelog starts with $changelog_version, the build is $version" >&2
  exit 1
fi

subst() {
  sed -e "s|@VERSION@|$version|g" -e "s|@ARCH@|$arch|g" -e "s|@MAINTAINER@|$maintainer|g" \
    -e "s|@INSTALLED_SIZE@|${installed_size:-0}|g" -e "s|@DEPENDS@|${depends:-}|g" "$1"
}

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = "177ELF" ]; }

rm -rf "$out"
mkdir -p "$out/debug"

# depends ROOT: the shared-library dependencies of the ELF files under ROOT
# (dpkg-shlibdeps wants a debian/control of its own to run beside). The
# private libraries are found in ROOT; the plug-in's symbols of the host
# process are unresolved by design, so its warnings are left out.
depends() {
  local root=$1 dir=$out/shlibdeps
  local elves=() f
  while IFS= read -r -d '' f; do
    is_elf "$f" && elves+=("$f")
  done < <(find "$root" -type f -print0 | sort -z)
  [ ${#elves[@]} -gt 0 ] || { echo "make-debs: no ELF file under $root" >&2; exit 1; }
  rm -rf "$dir" && mkdir -p "$dir/debian"
  printf 'Source: qxrchargerzqn\n\nPackage: qxrchargerzqn\nArchitecture: any\n' > "$dir/debian/control"
  local line
  line=$(cd "$dir" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O --warnings=0 -l"$root/usr/${cfg[private_libdir]}" "${elves[@]}") ||
    { echo "make-debs: dpkg-shlibdeps failed for $root" >&2; exit 1; }
  rm -rf "$dir"
  line=${line#shlibs:Depends=}
  [ -n "$line" ] || { echo "make-debs: dpkg-shlibdeps found no dependency under $root" >&2; exit 1; }
  echo "$line"
}

# package component
make_deb() {
  local pkg=$1 component=$2
  local root=$out/root-$pkg
  DESTDIR=$root cmake --install "$build" --prefix /usr --component "$component" > "$out/install-$pkg.log" ||
    { cat "$out/install-$pkg.log" >&2; echo "make-debs: cmake --install of $component failed" >&2; exit 1; }

  # Strip, keeping the debug information apart.
  local f id
  while IFS= read -r -d '' f; do
    is_elf "$f" || continue
    id=$(LC_ALL=C "${cfg[readelf]:-readelf}" -n "$f" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
    [ -n "$id" ] || { echo "make-debs: $f has no build id" >&2; exit 1; }
    mkdir -p "$out/debug/.build-id/${id:0:2}"
    "$objcopy" --only-keep-debug --compress-debug-sections "$f" "$out/debug/.build-id/${id:0:2}/${id:2}.debug"
    "$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
  done < <(find "$root" -type f -print0)

  # Documents and overrides.
  local doc=$root/usr/share/doc/$pkg
  mkdir -p "$doc"
  subst "$here/copyright" > "$doc/copyright"
  subst "$here/changelog" | gzip -9n > "$doc/changelog.Debian.gz"
  if [ -f "$here/lintian/$pkg" ]; then
    mkdir -p "$root/usr/share/lintian/overrides"
    cp "$here/lintian/$pkg" "$root/usr/share/lintian/overrides/$pkg"
  fi

  # Modes as Debian has them: directories and programs 0755, the rest 0644
  # (shared libraries and the plug-in included).
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  [ -d "$root/usr/bin" ] && find "$root/usr/bin" -type f -exec chmod 0755 {} +

  # Control file and checksums.
  # (DEBIAN/ first: dpkg-shlibdeps takes a library and a program under the
  # same DEBIAN/ as one package's.)
  mkdir -p "$root/DEBIAN"
  depends=$(depends "$root")
  installed_size=$(du -sk --apparent-size "$root" | cut -f1)
  subst "$here/$pkg.control" > "$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_${arch}.deb" > /dev/null
  echo "make-debs: $out/${pkg}_${version}_${arch}.deb"
}

make_deb qxrchargerzqn plugin
make_deb qxrchargerzqn-tools tools
