#!/usr/bin/env bash
# Unpacks one architecture's packages made by dpkg-buildpackage (in <folder>,
# as qxrchargerzqn{,-tools}{,-dbgsym}_<version>_<arch>.deb) into
# <folder>/root-<arch>/<package> (control files in DEBIAN/) and checks what they hold:
#   - the four packages, each for that architecture;
#   - the plug-in where the host framework looks for it, and nothing else in
#     its package; it depends only on the runtime libraries;
#   - the programs, each with a manual page (and no page without its
#     program), the private libraries under their versioned SONAME (no
#     development symlink), the Wireshark dissector, the headers, each
#     package's copyright file and changelog;
#   - every ELF file is for the architecture's machine, stripped, and its
#     debug information is in the package's -dbgsym package under its build
#     id.
#   tests/packages/contents.sh <folder> <arch>
set -euo pipefail
dir=$(cd "${1:?usage: $0 <folder> <arch>}" && pwd)
arch=${2:?usage: $0 <folder> <arch>}
out=$dir/root-$arch

fail() { echo "contents: FAIL: $*" >&2; exit 1; }
case $arch in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) fail "no ELF machine known for $arch" ;;
esac
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2> /dev/null)

rm -rf "$out"
mkdir -p "$out"
shopt -s nullglob
debs=("$dir"/qxrchargerzqn*_"$arch".deb)
shopt -u nullglob
found=""
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture)"
  [ "$(basename "$deb")" = "${name}_$(dpkg-deb -f "$deb" Version)_${arch}.deb" ] || fail "$deb is named for $name"
  dpkg-deb -R "$deb" "$out/$name"
  found+="$name "
  echo "contents: $(basename "$deb"): $(dpkg-deb -c "$deb" | grep -vc '/$') files"
done
found=$(printf '%s\n' $found | LC_ALL=C sort | xargs)
[ "$found" = "qxrchargerzqn qxrchargerzqn-dbgsym qxrchargerzqn-tools qxrchargerzqn-tools-dbgsym" ] ||
  fail "$arch packages in $dir: ${found:-none}; expected the plug-in, the tools and their -dbgsym packages"

checked=0
# expect PACKAGE PATH [elf]
expect() {
  local pkg=$1 path=$2 root=$out/$1
  [ -e "$root$path" ] || [ -L "$root$path" ] || fail "$pkg does not hold $path"
  checked=$((checked + 1))
  [ "${3:-}" = elf ] || return 0
  local header id
  header=$(LC_ALL=C readelf -hS "$root$path") || fail "readelf -hS $path failed"
  grep -q "Machine: *$machine\$" <<< "$header" ||
    fail "$path in $pkg: $(grep Machine: <<< "$header"), expected $machine"
  ! grep -qE '\] \.(symtab|debug_info) ' <<< "$header" || fail "$path in $pkg is not stripped"
  id=$(LC_ALL=C readelf -n "$root$path" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
  [ -n "$id" ] || fail "$path in $pkg has no build id"
  [ -s "$out/$pkg-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "$pkg-dbgsym has no debug file for $path (build id $id)"
}

plugin=/usr/lib/$triplet/tvx/plugins/qxrchargerzqn.so
expect qxrchargerzqn "$plugin" elf
for pkg in qxrchargerzqn qxrchargerzqn-tools; do
  expect "$pkg" "/usr/share/doc/$pkg/copyright"
  expect "$pkg" "/usr/share/doc/$pkg/changelog.gz"
done
# The plug-in package holds the plug-in and its documents only, and needs
# only the runtime libraries: the framework and JsonCpp come from the host.
others=$(cd "$out/qxrchargerzqn" && find usr -type f ! -path "usr/share/doc/*" | grep -vx "${plugin#/}" || true)
[ -z "$others" ] || fail "plug-in package also holds: $others"
depends=$(dpkg-deb -f "$dir/qxrchargerzqn_"*"_$arch.deb" Depends)
for d in ${depends//,/ }; do
  case $d in
    libc6 | libgcc-s1 | libstdc++6 | \(* | *\)) ;;
    *) fail "the plug-in package depends on $d ($depends)" ;;
  esac
done

tools=$out/qxrchargerzqn-tools
lib=/usr/lib/$triplet/qxrchargerzqn
for l in libtvxhost libzqnvcan; do
  expect qxrchargerzqn-tools "$lib/$l.so.1" elf
  soname=$(readelf -d "$tools$lib/$l.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "$l.so.1" ] || fail "$l has SONAME '$soname', expected $l.so.1"
  [ ! -e "$tools$lib/$l.so" ] && [ ! -L "$tools$lib/$l.so" ] || fail "$lib/$l.so: development symlink shipped"
done
# The programs this package has always shipped, and every program in it
# with its manual page.
for prog in zqn-host zqn-modsim zqn-vcand zqn-canmon zqn-expect zqn-decode; do
  [ -e "$tools/usr/bin/$prog" ] || fail "qxrchargerzqn-tools does not hold /usr/bin/$prog"
done
programs=$(cd "$tools/usr/bin" && ls)
for prog in $programs; do
  expect qxrchargerzqn-tools "/usr/bin/$prog" elf
  expect qxrchargerzqn-tools "/usr/share/man/man1/$prog.1.gz"
  [ "$(zcat "$tools/usr/share/man/man1/$prog.1.gz" | grep -c '^\.SH NAME')" -gt 0 ] || fail "manual page of $prog has no NAME section"
done
for page in "$tools"/usr/share/man/man1/*; do
  prog=$(basename "$page" .1.gz)
  [ -e "$tools/usr/bin/$prog" ] || fail "manual page $(basename "$page") without its program"
done
# The Wireshark dissector, where Wireshark looks for global Lua plug-ins.
expect qxrchargerzqn-tools "/usr/lib/$triplet/wireshark/plugins/zqn.lua"
for h in include/Provider.h include/command.h interface/TVXSPDevice.h interface/TVXVDevice.h \
  interface/VDeviceInterface.h interface/TVXController.h interface/common_interface.h \
  TVXSPProcessor/SPModbus.h TVXSPProcessor/QXRChargerZQN_interface.h; do
  expect qxrchargerzqn-tools "/usr/include/tvx/$h"
done

echo "contents: $arch: all $checked expected files present ($(echo $programs)); ELF files for $machine, stripped, debug information in the -dbgsym packages; the plug-in package depends on $depends"
