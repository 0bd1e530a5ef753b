# A fresh Debian 12 chroot of this machine's architecture, for the package
# checks (sourced by clean-install.sh and plugin-only-build.sh, as root):
#   chroot_start <cache folder> <name>
# unpacks the cached image <cache>/bookworm-<arch>.tar (made with mmdebstrap
# from the Debian mirror this machine's apt sources name when missing or
# older than a week; armhf and arm64 are dpkg's foreign architectures in it,
# apt's package lists are kept) into a new folder under the cache, mounts
# /proc and /dev in it, runs apt-get update and sets `root` and `work`; the
# chroot goes away when the script exits. The .deb files apt fetches are
# kept in <cache>/archives, so later runs download nothing again.
#   in_root COMMAND...      runs a command in the chroot
# The caller defines fail().

chroot_start() {
  local cache=$1 name=$2
  if ! command -v mmdebstrap > /dev/null; then
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends mmdebstrap
  fi
  local native image
  native=$(dpkg --print-architecture)
  mkdir -p "$cache/archives/partial"
  image=$cache/bookworm-$native.tar
  if [ ! -s "$image" ] || [ -n "$(find "$image" -mtime +7)" ]; then
    local sources archs a
    sources=$(grep -lE 'deb\.debian\.org|/debian/?($| )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2> /dev/null | head -n1 || true)
    [ -n "$sources" ] || fail "no Debian mirror in this machine's apt sources"
    archs=$native
    for a in amd64 armhf arm64; do [ "$a" = "$native" ] || archs+=",$a"; done
    echo "$name: making $image (mmdebstrap bookworm, architectures $archs, from $sources)"
    mmdebstrap --variant=apt --mode=root --format=tar --architectures="$archs" \
      --skip=cleanup/apt/lists bookworm "$image.new" "$sources" > "$cache/mmdebstrap.log" 2>&1 ||
      { cat "$cache/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
    mv "$image.new" "$image"
  else
    echo "$name: chroot image $image (cached)"
  fi

  work=$(mktemp -d "$cache/run-$name.XXXXXX")
  root=$work/root
  trap chroot_end EXIT
  mkdir "$root"
  tar -C "$root" --numeric-owner -xpf "$image"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  in_root apt-get update -qq > "$work/update.log" 2>&1 || { cat "$work/update.log" >&2; fail "apt-get update failed"; }
}

chroot_end() {
  local m
  for m in var/cache/apt/archives proc dev; do
    if mountpoint -q "$root/$m"; then umount "$root/$m" || true; fi
  done
  for m in var/cache/apt/archives proc dev; do
    if mountpoint -q "$root/$m"; then
      echo "chroot: $root/$m still mounted: $work left in place" >&2
      return
    fi
  done
  rm -rf --one-file-system "$work"
}

in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
