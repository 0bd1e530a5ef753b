#!/usr/bin/env bash
# Installs a build folder's packages on a clean Debian 12 and removes them
# again (as root): a fresh chroot made with mmdebstrap from the Debian
# mirror this machine's apt sources name, then
#   apt install ./qxrchargerzqn_*.deb ./qxrchargerzqn-tools_*.deb
# the programs run from their installed place, then
#   apt purge qxrchargerzqn qxrchargerzqn-tools; apt autoremove --purge
# and the chroot's files must be those from before the install (dpkg's and
# apt's own records and logs aside). The packages must be in <build>/packages
# (tests/packages/contents.sh or packaging/make-debs.sh makes them) and for
# this machine's architecture.
#   tests/packages/clean-install.sh <build>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build>}" && pwd)
out=$build/packages

[ "$(id -u)" -eq 0 ] || { echo "clean-install: run as root (chroot)" >&2; exit 1; }
if ! command -v mmdebstrap > /dev/null; then
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends mmdebstrap
fi
sources=$(grep -lE 'deb\.debian\.org|/debian/?($| )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2> /dev/null | head -n1 || true)
[ -n "$sources" ] || { echo "clean-install: no Debian mirror in this machine's apt sources" >&2; exit 1; }

shopt -s nullglob
debs=("$out"/qxrchargerzqn_*.deb "$out"/qxrchargerzqn-tools_*.deb)
[ ${#debs[@]} -eq 2 ] || { echo "clean-install: expected two packages in $out, found ${#debs[@]}" >&2; exit 1; }

work=$(mktemp -d /tmp/zqn-clean-install.XXXXXX)
root=$work/root
cleanup() {
  mountpoint -q "$root/proc" && umount "$root/proc"
  rm -rf "$work"
}
trap cleanup EXIT

echo "clean-install: mmdebstrap bookworm from $sources"
mmdebstrap --variant=apt --mode=root --format=directory bookworm "$root" "$sources" > "$work/mmdebstrap.log" 2>&1 ||
  { cat "$work/mmdebstrap.log" >&2; echo "clean-install: mmdebstrap failed" >&2; exit 1; }
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
in_root apt-get update -qq

# Every path of the chroot with its type, owner and mode; dpkg's and apt's
# records, caches and logs are meant to change.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
    -o -path ./var/cache -o -path ./var/log -o -path ./tmp \) -prune -o -printf '%y %u:%g %m %p\n') |
    sort > "$1"
}
snapshot "$work/before"

mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
echo "clean-install: apt install $(cd "$root/tmp/debs" && echo ./*.deb)"
in_root sh -c 'cd /tmp/debs && apt-get install -y -qq --no-install-recommends ./*.deb' > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; echo "clean-install: apt install failed" >&2; exit 1; }
grep -E '^(Setting up|Unpacking) ' "$work/install.log" | sed 's/^/    /'

# The installed programs start from their place (libraries through their
# RUNPATH, runtime libraries from the packages' dependencies).
for prog in zqn-host zqn-modsim zqn-vcand zqn-canmon zqn-expect; do
  in_root "$prog" --help > "$work/help.txt" 2>&1 ||
    { cat "$work/help.txt" >&2; echo "clean-install: installed $prog --help failed" >&2; exit 1; }
done
plugin=$(in_root dpkg -L qxrchargerzqn | grep '/qxrchargerzqn\.so$')
echo "clean-install: installed plug-in $plugin; every program's --help runs"
echo "clean-install: installed zqn-host --help says: $(in_root zqn-host --help | grep -e '--plugin' | sed 's/^ *//')"

in_root apt-get purge -y -qq qxrchargerzqn qxrchargerzqn-tools > "$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; echo "clean-install: apt purge failed" >&2; exit 1; }
in_root apt-get autoremove --purge -y -qq >> "$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; echo "clean-install: apt autoremove failed" >&2; exit 1; }
rm -rf "$root/tmp/debs"
snapshot "$work/after"

if ! diff -u "$work/before" "$work/after" > "$work/diff"; then
  echo "clean-install: FAIL: after removal the chroot differs from before the install:" >&2
  grep -E '^[-+][^-+]' "$work/diff" >&2
  exit 1
fi
echo "clean-install: installed and removed; $(wc -l < "$work/before") paths compared, nothing left behind"
