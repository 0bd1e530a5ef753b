#!/usr/bin/env bash
# Builds a build folder's Debian packages (packaging/make-debs.sh) into
# <build>/packages and checks what they hold:
#   - each package's name and architecture;
#   - the plug-in, the programs, the private libraries under their versioned
#     SONAME (no development symlink), a manual page per program, the
#     Wireshark dissector, the headers, the copyright file and the changelog;
#   - every ELF file is for the build's machine, stripped, and its debug
#     information is kept in <build>/packages/debug under its build id.
#   tests/packages/contents.sh <build>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 <build>}" && pwd)
out=$build/packages

declare -A cfg
while IFS= read -r line; do
  [ -n "$line" ] && cfg[${line%%=*}]=${line#*=}
done < "$build/packaging/deb.conf"
readelf=${cfg[readelf]:-readelf}

bash "$here/../../packaging/make-debs.sh" "$build" "$out"

fail() { echo "contents: FAIL: $*" >&2; exit 1; }
checked=0

# expect PACKAGE PATH [elf]
expect() {
  local pkg=$1 path=$2 root=$out/root-$1
  [ -e "$root$path" ] || [ -L "$root$path" ] || fail "$pkg does not hold $path"
  checked=$((checked + 1))
  [ "${3:-}" = elf ] || return 0
  local header
  header=$(LC_ALL=C "$readelf" -hS "$root$path") || fail "$readelf -hS $path failed"
  grep -q "Machine: *${cfg[elf_machine]}\$" <<< "$header" ||
    fail "$path in $pkg: $(grep Machine: <<< "$header"), expected ${cfg[elf_machine]}"
  ! grep -qE '\] \.(symtab|debug_info) ' <<< "$header" || fail "$path in $pkg is not stripped"
  local id
  id=$(LC_ALL=C "$readelf" -n "$root$path" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
  [ -s "$out/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug file for $path (build id $id)"
}

for deb in "$out"/*.deb; do
  name=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = "${cfg[arch]}" ] || fail "$deb is for $arch, expected ${cfg[arch]}"
  [ "$(basename "$deb")" = "${name}_${cfg[version]}_${arch}.deb" ] || fail "$deb is named for $name"
  echo "contents: $(basename "$deb"): $(dpkg-deb -c "$deb" | grep -vc '/$') files"
done
[ -f "$out/qxrchargerzqn_${cfg[version]}_${cfg[arch]}.deb" ] || fail "no plug-in package"
[ -f "$out/qxrchargerzqn-tools_${cfg[version]}_${cfg[arch]}.deb" ] || fail "no tools package"

expect qxrchargerzqn "/usr/${cfg[plugin]}" elf
for pkg in qxrchargerzqn qxrchargerzqn-tools; do
  expect "$pkg" "/usr/share/doc/$pkg/copyright"
  expect "$pkg" "/usr/share/doc/$pkg/changelog.Debian.gz"
done

lib=/usr/${cfg[private_libdir]}
for l in libtvxhost libzqnvcan; do
  expect qxrchargerzqn-tools "$lib/$l.so.1" elf
  soname=$("$readelf" -d "$out/root-qxrchargerzqn-tools$lib/$l.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "$l.so.1" ] || fail "$l has SONAME '$soname', expected $l.so.1"
  [ ! -e "$out/root-qxrchargerzqn-tools$lib/$l.so" ] || fail "$lib/$l.so: development symlink shipped"
done
for prog in ${cfg[programs]}; do
  expect qxrchargerzqn-tools "/usr/bin/$prog" elf
  expect qxrchargerzqn-tools "/usr/share/man/man1/$prog.1.gz"
  zcat "$out/root-qxrchargerzqn-tools/usr/share/man/man1/$prog.1.gz" | grep -q '^\.SH NAME' ||
    fail "manual page of $prog has no NAME section"
done
# The Wireshark dissector, where Wireshark looks for global Lua plug-ins.
expect qxrchargerzqn-tools "/usr/${cfg[libdir]}/wireshark/plugins/zqn.lua"
for h in include/Provider.h include/command.h interface/TVXSPDevice.h interface/TVXVDevice.h \
  interface/VDeviceInterface.h interface/TVXController.h interface/common_interface.h \
  TVXSPProcessor/SPModbus.h TVXSPProcessor/QXRChargerZQN_interface.h; do
  expect qxrchargerzqn-tools "/usr/include/tvx/$h"
done
# The plug-in package holds the plug-in and its documents only.
others=$(cd "$out/root-qxrchargerzqn" && find usr -type f ! -path "usr/share/doc/*" ! -path "usr/share/lintian/*" | grep -vx "usr/${cfg[plugin]}" || true)
[ -z "$others" ] || fail "plug-in package also holds: $others"

echo "contents: ${cfg[arch]}: all $checked expected files present; ELF files for ${cfg[elf_machine]}, stripped, debug information in $out/debug"
