#!/usr/bin/env bash
# Installs one architecture's packages on a clean Debian 12 and removes them
# again (as root):
#   - a fresh chroot of this machine's architecture from the cached image
#     (chroot.sh), with armhf and arm64 as dpkg's foreign architectures;
#   - apt install ./qxrchargerzqn_*.deb ./qxrchargerzqn-tools_*.deb; an ARM
#     build's packages are installed as multiarch packages, their programs
#     run inside the chroot through qemu-user (copied into the chroot's
#     /tmp, no binfmt needed), on a system that already has that
#     architecture's C runtime;
#   - every program of the tools package runs --help from its installed
#     place; zqn-host's --help and manual page name the installed plug-in
#     /usr/lib/<triplet>/tvx/plugins/qxrchargerzqn.so as the default;
#   - the installed programs run one session: zqn-vcand's bus, zqn-modsim
#     with 2 modules, zqn-host loading its default plug-in until 2 records;
#   - apt purge qxrchargerzqn qxrchargerzqn-tools; apt autoremove --purge,
#     and the chroot's paths (type, owner, mode) must be those from before
#     the install (dpkg's and apt's own records, caches and logs aside).
# The packages are those dpkg-buildpackage made in <folder>
# (tests/packages/ci.sh).
#   tests/packages/clean-install.sh <folder> <arch> [cache folder]
#                                   (default cache: <folder>/debian-chroot)
set -euo pipefail
out=$(cd "${1:?usage: $0 <folder> <arch> [cache folder]}" && pwd)
arch=${2:?usage: $0 <folder> <arch> [cache folder]}
cache=${3:-$out/debian-chroot}

fail() { echo "clean-install: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "clean-install: run as root (chroot)" >&2; exit 1; }

native=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2> /dev/null)
emulator=""
if [ "$arch" != "$native" ]; then
  case $arch in
    armhf) emulator=qemu-arm-static ;;
    arm64) emulator=qemu-aarch64-static ;;
    *) fail "no emulator known for $arch" ;;
  esac
  if ! command -v "$emulator" > /dev/null; then
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends qemu-user-static
  fi
  command -v "$emulator" > /dev/null || fail "$emulator missing (Debian's qemu-user-static)"
fi

shopt -s nullglob
debs=("$out"/qxrchargerzqn_*_"$arch".deb "$out"/qxrchargerzqn-tools_*_"$arch".deb)
[ ${#debs[@]} -eq 2 ] || fail "expected two $arch packages in $out, found ${#debs[@]}"

here=$(cd "$(dirname "$0")" && pwd)
. "$here/chroot.sh"
chroot_start "$cache" "clean-install-$arch"
# A foreign architecture's C runtime is part of the clean system: libc6 and
# libgcc-s1 are "Protected" packages, which apt never removes by itself.
if [ -n "$emulator" ]; then
  in_root apt-get install -y -q --no-install-recommends "libc6:$arch" "libgcc-s1:$arch" > "$work/runtime.log" 2>&1 ||
    { cat "$work/runtime.log" >&2; fail "apt install of the $arch C runtime failed"; }
  echo "clean-install: the clean system has the $arch C runtime (libc6:$arch, libgcc-s1:$arch)"
fi

# Every path of the chroot with its type, owner and mode; dpkg's and apt's
# records, caches and logs are meant to change.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
    -o -path ./var/cache -o -path ./var/log -o -path ./tmp \) -prune -o -printf '%y %u:%g %m %p\n') |
    sort > "$1"
}
snapshot "$work/before"

mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
run=()
if [ -n "$emulator" ]; then
  mkdir -p "$root/tmp/emu"
  cp "$(command -v "$emulator")" "$root/tmp/emu/"
  run=("/tmp/emu/$emulator")
fi
names=$(cd "$root/tmp/debs" && echo ./qxrchargerzqn_*.deb ./qxrchargerzqn-tools_*.deb)
echo "clean-install: $arch: apt install $names"
in_root sh -c "cd /tmp/debs && apt-get install -y -q --no-install-recommends $names" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt install failed"; }
grep -E '^(Setting up) ' "$work/install.log" | sed 's/^/    /'

# The plug-in where the host framework looks for it.
expected=/usr/lib/$triplet/tvx/plugins/qxrchargerzqn.so
plugin=$(in_root dpkg -L "qxrchargerzqn:$arch" | grep '/qxrchargerzqn\.so$')
[ "$plugin" = "$expected" ] || fail "the plug-in is installed as $plugin, expected $expected"

# The installed programs start from their place (libraries through their
# RUNPATH, runtime libraries from the packages' dependencies).
programs=$(dpkg-deb -c "${debs[1]}" | sed -n 's|.* \./usr/bin/\([^/]*\)$|\1|p' | xargs)
[ -n "$programs" ] || fail "no program in ${debs[1]}"
for prog in $programs; do
  in_root "${run[@]}" "/usr/bin/$prog" --help > "$work/help-$prog.txt" 2>&1 ||
    { cat "$work/help-$prog.txt" >&2; fail "installed $prog --help failed"; }
done
default=$(sed -n 's/.*--plugin FILE.*(default: \(.*\))$/\1/p' "$work/help-zqn-host.txt")
[ "$default" = "$expected" ] ||
  fail "installed zqn-host --help names '$default' as the default plug-in, expected $expected"
echo "clean-install: installed zqn-host --help: $(grep -e '--plugin' "$work/help-zqn-host.txt" | sed 's/^ *//')"
roff=$(sed 's/-/\\-/g' <<< "$expected")
[ "$(in_root zcat /usr/share/man/man1/zqn-host.1.gz | grep -cF "(default: \\fI\\,$roff\\/\\fP)")" -gt 0 ] ||
  fail "the installed manual page of zqn-host does not name $expected as the default"

# One session of the installed programs on the installed virtual bus.
cat > "$root/tmp/session.sh" << 'EOF'
set -u
run=$1
bus=/tmp/bus
mkdir -p $bus
$run /usr/bin/zqn-vcand --dir $bus can0 > /tmp/vcand.log 2>&1 &
vcand=$!
i=0
while [ ! -S $bus/can0 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
ZQN_VCAN_DIR=$bus $run /usr/bin/zqn-modsim -i can0 -n 2 > /tmp/modsim.log 2>&1 &
modsim=$!
i=0
while ! grep -q 'modules on' /tmp/modsim.log && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
ZQN_VCAN_DIR=$bus timeout 120 $run /usr/bin/zqn-host --plain --no-input --addr 2 --rounds 2 > /tmp/host.log 2>&1
rc=$?
kill $modsim $vcand
wait $modsim $vcand 2> /dev/null
exit $rc
EOF
in_root sh /tmp/session.sh "${run[*]}" || { cat "$root/tmp/host.log" >&2; fail "the installed zqn-host's session failed"; }
grep -qF "zqn-host: plug-in $expected: qxrchargerzqn version" "$root/tmp/host.log" ||
  { cat "$root/tmp/host.log" >&2; fail "the installed zqn-host did not load $expected"; }
grep -qF "zqn-host: stopped after 2 records" "$root/tmp/host.log" ||
  { cat "$root/tmp/host.log" >&2; fail "the installed zqn-host did not publish 2 records"; }
echo "clean-install: installed programs' session: $(grep -F "zqn-host: plug-in" "$root/tmp/host.log"); $(grep -F 'stopped after' "$root/tmp/host.log")"

in_root apt-get purge -y -q "qxrchargerzqn:$arch" "qxrchargerzqn-tools:$arch" > "$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt purge failed"; }
in_root apt-get autoremove --purge -y -q >> "$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt autoremove failed"; }
echo "clean-install: purged: $(grep -cE '^(Removing|Purging) ' "$work/purge.log") removals and purges"
rm -rf "$root/tmp/debs" "$root/tmp/emu"
snapshot "$work/after"

if ! diff -u "$work/before" "$work/after" > "$work/diff"; then
  grep -E "^[-+][^-+]" "$work/diff" >&2
  fail "after removal the chroot differs from before the install (above)"
fi
echo "clean-install: $arch: installed and removed; $(wc -l < "$work/before") paths compared, nothing left behind"
