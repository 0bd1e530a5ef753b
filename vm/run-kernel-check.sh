#!/usr/bin/env bash
# Runs this build's test suites and the can-utils checks on a real Linux CAN
# stack: boots Debian's own kernel for the architecture under qemu with an
# initramfs holding busybox, can-utils, the CAN modules and the build's test
# programs, and reads the verdict off the VM's serial console.
#
#   vm/run-kernel-check.sh --arch x86_64|armhf|arm64 --build DIR [options]
#     --build DIR       a configured and built build folder of this project for
#                       that architecture (scripts/cross-build.sh makes the ARM ones)
#     --bus vcan|controller|slcan  the kernel's vcan can0 (default), or two
#                       emulated SJA1000 controllers (kvaser_pci) on one emulated
#                       wire, brought up at 125000 bit/s as can0 and can1 with
#                       iproute2, or the kernel's slcan driver on a serial
#                       port whose other end vm/slcan-check.sh serves (it
#                       runs this script with --qemu-arg)
#     --checks LIST     the checks in the VM, in order (space or comma separated):
#                       probe (vcan) or controller, suites, cases, selftest, pycan
#                       (vcan), inject, session, restart, replug, listen (controller);
#                       session, faults (slcan); default: all of the bus's
#     --name NAME       this run's folder in the cache, ARCH-NAME (default: the
#                       bus), so runs of one architecture can go side by side
#     --probe-only      DIR needs no project build: boot with vm/'s own checks only
#     --cache DIR       downloads and unpacked packages (default DIR/vm-cache)
#     --suite GLOB[=FILTER]  test binaries to run (path glob relative to the
#                       build folder, optional gtest filter); repeatable, replaces
#                       the default list
#     --expect-tool P   zqn-expect that runs on this machine, to check the
#                       session's frames (default: the build's own, if native)
#     --decode-tool P   zqn-decode that runs on this machine, to read the
#                       session's recording and compare it with what the
#                       build's zqn-decode read live in the VM (default: the
#                       build's own, if native)
#     --accel tcg|kvm   qemu accelerator (default tcg; kvm hangs on nested hosts)
#     --timeout S       bound on the whole VM run (default 600)
#     --smp N           virtual CPUs (default 1: TCG runs each on a host thread,
#                       and the checks mostly wait on the driver's cycles)
#     --qemu-arg A      one more argument for qemu (repeatable)
#
# Installs what is missing with apt; packages of a foreign architecture are
# downloaded and unpacked into the cache, never installed. Prints the VM's
# console and exits 0 only when the VM printed its PASS marker and the
# session's recording (when the build has the session) matched zqn-expect.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

# Prints the comment block above as help; exits with status $1.
usage() {
    sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
    exit "$1"
}

arch=
build=
cache=
accel=tcg
timeout_s=600
probe_only=0
expect_tool=
decode_tool=
suites=()
bus=vcan
checks=
run_name=
smp=1
extra_qemu=()
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    --cache) cache=${2:?}; shift 2 ;;
    --suite) suites+=("${2:?}"); shift 2 ;;
    --expect-tool) expect_tool=${2:?}; shift 2 ;;
    --decode-tool) decode_tool=${2:?}; shift 2 ;;
    --accel) accel=${2:?}; shift 2 ;;
    --timeout) timeout_s=${2:?}; shift 2 ;;
    --probe-only) probe_only=1; shift ;;
    --bus) bus=${2:?}; shift 2 ;;
    --checks) checks=${2:?}; shift 2 ;;
    --name) run_name=${2:?}; shift 2 ;;
    --smp) smp=${2:?}; shift 2 ;;
    --qemu-arg) extra_qemu+=("${2:?}"); shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "run-kernel-check: unknown argument '$1'" >&2; usage 2 >&2 ;;
    esac
done
if [ -z "$arch" ] || [ -z "$build" ]; then
    echo "run-kernel-check: --arch and --build are required" >&2
    usage 2 >&2
fi

run_name=${run_name:-$bus}
t0=$SECONDS
log() { echo "kernel-check[$arch-$run_name]: [$((SECONDS - t0)) s] $*"; }
die() {
    echo "kernel-check[$arch-$run_name]: error: $*" >&2
    exit 1
}

case $bus in
vcan) all_checks="probe suites cases selftest pycan inject session" ;;
controller) all_checks="controller suites cases selftest inject session restart replug listen" ;;
slcan) all_checks="session faults" ;;
*) die "unknown bus '$bus' (vcan, controller or slcan)" ;;
esac
checks=$(echo "${checks:-$all_checks}" | tr ',' ' ')
[ $probe_only = 1 ] && checks=$(echo "$all_checks" | cut -d' ' -f1)
for c in $checks; do
    case " $all_checks " in
    *" $c "*) ;;
    *) die "no check '$c' on the $bus bus (there: $all_checks)" ;;
    esac
done

# Per architecture: Debian's name, kernel flavour, multiarch triplet, qemu,
# console, the ELF machine readelf prints, the cross compiler for vm/'s own
# programs.
case $arch in
x86_64)
    deb_arch=amd64 flavour=amd64 triplet=x86_64-linux-gnu
    qemu=qemu-system-x86_64 qemu_pkg=qemu-system-x86 qemu_machine=()
    console=ttyS0 elf_machine="Advanced Micro Devices X86-64"
    cxx=g++ cxx_pkg=g++ strip_tool=strip
    ;;
armhf)
    deb_arch=armhf flavour=armmp triplet=arm-linux-gnueabihf
    qemu=qemu-system-arm qemu_pkg=qemu-system-arm qemu_machine=(-M virt,highmem=off -cpu cortex-a15)
    console=ttyAMA0 elf_machine="ARM"
    cxx=arm-linux-gnueabihf-g++ cxx_pkg=g++-arm-linux-gnueabihf strip_tool=arm-linux-gnueabihf-strip
    ;;
arm64)
    deb_arch=arm64 flavour=arm64 triplet=aarch64-linux-gnu
    qemu=qemu-system-aarch64 qemu_pkg=qemu-system-arm qemu_machine=(-M virt -cpu cortex-a57)
    console=ttyAMA0 elf_machine="AArch64"
    cxx=aarch64-linux-gnu-g++ cxx_pkg=g++-aarch64-linux-gnu strip_tool=aarch64-linux-gnu-strip
    ;;
*) die "unknown architecture '$arch' (x86_64, armhf or arm64)" ;;
esac
host_deb_arch=$(dpkg --print-architecture)
native=0
[ "$deb_arch" = "$host_deb_arch" ] && native=1

if [ $probe_only = 0 ]; then
    [ -f "$build/CMakeCache.txt" ] || die "$build is not a configured build folder (or pass --probe-only)"
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
cache=${cache:-$build/vm-cache}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# Downloads and unpacked packages are shared by the runs of an
# architecture (one at a time prepares, under a lock); the image, the
# console and the recordings are this run's own.
work=$cache/$arch
run=$cache/$arch-$run_name
mkdir -p "$work/debs" "$run"
exec 9> "$work/.lock"
flock 9 || die "flock $work/.lock failed"

# ---------------------------------------------------------------- host tools
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
apt_opts=(-o DPkg::Lock::Timeout=900)

need_packages() {
    local missing=() p
    for p in "$@"; do
        installed "$p" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends \
        "${missing[@]}" > "$work/apt.log" 2>&1 || {
        cat "$work/apt.log" >&2 || true
        die "apt-get install ${missing[*]} failed"
    }
}

host_packages=("$qemu_pkg" kmod cpio xz-utils zstd gzip binutils util-linux "$cxx_pkg")
[ $native = 1 ] && host_packages+=(busybox-static can-utils)
need_packages "${host_packages[@]}"

if [ $native = 0 ] && ! dpkg --print-foreign-architectures | grep -qx "$deb_arch"; then
    log "adding architecture $deb_arch to dpkg (for apt-get download only)"
    dpkg --add-architecture "$deb_arch"
    apt-get "${apt_opts[@]}" update -qq || die "apt-get update failed"
fi

# ------------------------------------------------- Debian packages, unpacked
# fetch_debs PKG...: each package (name:arch) as a .deb in $work/debs,
# downloaded unless the file apt would fetch is there already; sets the
# array `debs` to their paths, in the order given. (One apt call for all:
# each one costs seconds.)
fetch_debs() {
    local uris missing=() p name file
    uris=$(cd "$work/debs" && apt-get download --print-uris "$@" 2>/dev/null) || uris=
    debs=()
    for p in "$@"; do
        name=${p%%:*}
        file=$(echo "$uris" | awk -v n="${name}_" 'index($2, n) == 1 {print $2; exit}')
        if [ -z "$file" ]; then
            # apt's lists may be missing or stale: take what the cache holds.
            file=$(cd "$work/debs" && ls -t "${name}"_*.deb 2>/dev/null | head -n1) || true
            [ -n "$file" ] || die "apt-get knows no package $p and the cache has none"
        elif [ ! -s "$work/debs/$file" ]; then
            missing+=("$p")
            # Other versions of the same package are stale now.
            rm -f "$work/debs/${name}"_*.deb
        fi
        debs+=("$work/debs/$file")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "downloading ${missing[*]}"
        (cd "$work/debs" && apt-get download "${missing[@]}" > "$work/apt.log" 2>&1) || {
            cat "$work/apt.log" >&2 || true
            die "apt-get download ${missing[*]} failed"
        }
    fi
    for file in "${debs[@]}"; do
        [ -s "$file" ] || die "apt-get download left no $file"
    done
}

# Unpacks the .debs given into directory $1, again only when the list of
# .debs differs from the one it was unpacked from.
unpack_tree() {
    local dir=$1
    shift
    local want
    want=$(printf '%s\n' "$@" | xargs -n1 basename)
    if [ -d "$dir" ] && [ "$(cat "$dir.from" 2>/dev/null)" = "$want" ]; then
        return 0
    fi
    rm -rf "$dir" "$dir.from"
    mkdir -p "$dir"
    local d
    for d in "$@"; do
        dpkg-deb -x "$d" "$dir" || die "dpkg-deb -x $d failed"
    done
    echo "$want" > "$dir.from"
    return 1  # freshly unpacked
}

kpkg=$(apt-cache depends "linux-image-$flavour:$deb_arch" 2>/dev/null |
    awk '/Depends: linux-image-/{print $2; exit}') || true
if [ -z "$kpkg" ]; then
    kpkg=$(cd "$work/debs" && ls linux-image-*.deb 2>/dev/null | head -n1 | cut -d_ -f1) || true
    [ -n "$kpkg" ] || die "no kernel package linux-image-$flavour:$deb_arch known to apt"
fi
kpkg=${kpkg%%:*}
target_pkgs=()
[ $native = 0 ] && target_pkgs=(busybox-static can-utils libc6 libgcc-s1 libstdc++6)
# iproute2's ip and the libraries it links, for the controllers and slcan (the host
# need not have it; the same version on every architecture).
ip_pkgs=()
[ "$bus" != vcan ] && ip_pkgs=(iproute2 libbpf1 libelf1 libmnl0 libbsd0 libmd0 libcap2 zlib1g)
fetch_debs "$kpkg:$deb_arch" "${target_pkgs[@]/%/:$deb_arch}" "${ip_pkgs[@]/%/:$deb_arch}"
kdeb=${debs[0]}
tdebs=("${debs[@]:1:${#target_pkgs[@]}}")
ipdebs=("${debs[@]:$((1 + ${#target_pkgs[@]}))}")
# Of the kernel package only the image and the CAN modules (a few MB of
# its hundreds), with the module lists depmod reads.
if [ ! -d "$work/kroot" ] || [ "$(cat "$work/kroot.from" 2>/dev/null)" != "$(basename "$kdeb")" ]; then
    rm -rf "$work/kroot" "$work/kroot.from"
    mkdir -p "$work/kroot"
    dpkg-deb --fsys-tarfile "$kdeb" | tar -x -C "$work/kroot" --wildcards './boot/vmlinuz-*' \
        '*/kernel/net/can/*' '*/kernel/drivers/net/can/*' '*/modules.builtin*' '*/modules.order' ||
        die "could not unpack the kernel and its CAN modules from $kdeb"
    kver=$(ls "$work/kroot/lib/modules")
    depmod -b "$work/kroot" "$kver" || die "depmod -b $work/kroot $kver failed"
    basename "$kdeb" > "$work/kroot.from"
fi
kver=$(ls "$work/kroot/lib/modules")
log "kernel $kver from $(basename "$kdeb")"

# The foreign architecture's own busybox, can-utils and runtime libraries.
if [ $native = 0 ]; then
    unpack_tree "$work/troot" "${tdebs[@]}" || true
    troot=$work/troot
    busybox=$troot/bin/busybox
    can_utils_dir=$troot/usr/bin
else
    troot=
    busybox=/bin/busybox
    can_utils_dir=/usr/bin
fi
iproot=
if [ "$bus" != vcan ]; then
    unpack_tree "$work/iproot" "${ipdebs[@]}" || true
    iproot=$work/iproot
fi

# The kernel image qemu boots. On x86_64 the uncompressed vmlinux inside the
# bzImage boots faster under TCG than the bzImage (qemu enters it by PVH).
kernel=$(ls "$work/kroot/boot/vmlinuz-"* | head -n1)
if [ "$arch" = x86_64 ]; then
    if [ ! -s "$work/vmlinux" ] || [ "$work/vmlinux" -ot "$kernel" ]; then
        off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel" | head -n1 | cut -d: -f1) || true
        [ -n "$off" ] || die "no XZ stream in $kernel"
        tail -c +$((off + 1)) "$kernel" | xz -dc --single-stream > "$work/vmlinux.tmp" 2>/dev/null ||
            [ -s "$work/vmlinux.tmp" ] || die "could not unpack vmlinux from $kernel"
        mv "$work/vmlinux.tmp" "$work/vmlinux"
    fi
    kernel=$work/vmlinux
fi

# ------------------------------------------------------------------ the image
stage=$run/stage
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,run,lib/modules,lib/"$triplet",vm/bin}

# Directories a target library is looked up in, in order: the host's
# multiarch folders (what the build linked against), the unpacked target
# packages, the cross toolchain's own.
lib_dirs=("/lib/$triplet" "/usr/lib/$triplet")
[ -n "$troot" ] && lib_dirs+=("$troot/lib/$triplet" "$troot/usr/lib/$triplet")
[ $native = 0 ] && lib_dirs+=("/usr/$triplet/lib")
[ $native = 1 ] && lib_dirs+=(/lib64 /usr/lib)
[ -n "$iproot" ] && lib_dirs+=("$iproot/lib/$triplet" "$iproot/usr/lib/$triplet")

# find_lib NAME [DIR...]: the first DIR, then lib_dirs, holding NAME.
find_lib() {
    local name=$1 d
    shift
    for d in "$@" "${lib_dirs[@]}"; do
        if [ -e "$d/$name" ]; then
            echo "$d/$name"
            return 0
        fi
    done
    return 1
}

needed_of() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
interp_of() { readelf -l "$1" 2>/dev/null | sed -n 's/.*program interpreter: \(.*\)\]/\1/p'; }
# RUNPATH / RPATH folders of $1, with $ORIGIN expanded, one a line.
runpath_of() {
    local origin
    origin=$(dirname "$1")
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n' |
        sed "s|\$ORIGIN|$origin|g; s|\${ORIGIN}|$origin|g"
}
machine_of() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }

# Copies target program or library $1 to $2 inside the image, debug info
# stripped, then every shared library it needs (by readelf, transitively) to
# /lib/<triplet>, and its program interpreter to the path it names.
add_elf() {
    local from=$1 to=$stage$2
    [ -e "$to" ] && return 0
    [ "$(machine_of "$from")" = "$elf_machine" ] ||
        die "$from is built for '$(machine_of "$from")', not for $arch"
    mkdir -p "$(dirname "$to")"
    cp -L "$from" "$to"
    chmod u+w "$to"
    "$strip_tool" --strip-debug "$to" 2>/dev/null || true
    local interp lib path rpath
    mapfile -t rpath < <(runpath_of "$from")
    interp=$(interp_of "$from")
    if [ -n "$interp" ] && [ ! -e "$stage$interp" ]; then
        path=$(find_lib "$(basename "$interp")") || die "no program interpreter $interp for $from"
        mkdir -p "$stage$(dirname "$interp")"
        cp -L "$path" "$stage$interp"
    fi
    for lib in $(needed_of "$from"); do
        [ -e "$stage/lib/$triplet/$lib" ] && continue
        path=$(find_lib "$lib" "${rpath[@]}") ||
            die "no library $lib (needed by $from) in ${rpath[*]} ${lib_dirs[*]}"
        add_elf "$path" "/lib/$triplet/$lib"
    done
}

# CAN modules with what they depend on, deps first, decompressed (busybox
# insmod takes plain .ko); load order in /lib/modules/load-order.
moddir=$work/kroot/lib/modules/$kver
: > "$stage/lib/modules/load-order"
added_mods=" "
add_module() {  # $1: path relative to $moddir, as modules.dep lists it
    case $added_mods in *" $1 "*) return 0 ;; esac
    added_mods="$added_mods$1 "
    local dep base
    for dep in $(grep "^$1:" "$moddir/modules.dep" | cut -d: -f2-); do
        add_module "$dep"
    done
    base=$(basename "$1")
    base=${base%%.ko*}.ko
    case $1 in
    *.ko.xz) xz -dc "$moddir/$1" > "$stage/lib/modules/$base" ;;
    *.ko.zst) zstd -dcq "$moddir/$1" > "$stage/lib/modules/$base" ;;
    *.ko.gz) gzip -dc "$moddir/$1" > "$stage/lib/modules/$base" ;;
    *) cp "$moddir/$1" "$stage/lib/modules/$base" ;;
    esac || die "could not unpack module $1"
    echo "$base" >> "$stage/lib/modules/load-order"
}
case $bus in
vcan) bus_modules="can can-raw can-dev vcan" ;;
controller) bus_modules="can can-raw can-dev sja1000 kvaser_pci" ;;
slcan)
    bus_modules="can can-raw can-dev slcan"
    # The ARM guests' serial card for the adapter (vm/slcan-check.sh).
    [ "$arch" = x86_64 ] || bus_modules+=" 8250_pci"
    ;;
esac
for m in $bus_modules; do
    if grep -qE "(^|/)$m\.ko$" "$moddir/modules.builtin"; then
        log "$m is built into the kernel"
        continue
    fi
    p=$(grep -E "(^|/)$m\.ko(\.xz|\.zst|\.gz)?:" "$moddir/modules.dep" | head -n1 | cut -d: -f1) || true
    [ -n "$p" ] || die "module $m is not in $moddir/modules.dep"
    add_module "$p"
done

cp "$busybox" "$stage/bin/busybox"
cp "$here/init.sh" "$stage/init"
cp "$here/checks.sh" "$stage/vm/checks.sh"
cp "$here/records.awk" "$stage/vm/records.awk"
cp "$here/listen-check.sh" "$stage/vm/listen-check.sh"
chmod 755 "$stage/init" "$stage/vm/checks.sh"
add_elf "$can_utils_dir/candump" /usr/bin/candump
add_elf "$can_utils_dir/cansend" /usr/bin/cansend
if [ "$bus" = slcan ]; then
    # Its own /init and checks (vm/slcan-init.sh); slcand attaches the driver.
    cp "$here/slcan-init.sh" "$stage/init"
    cp "$here/slcan-checks.sh" "$here/slcan-records.awk" "$stage/vm/"
    add_elf "$can_utils_dir/slcand" /usr/bin/slcand
fi
iproute=
if [ -n "$iproot" ]; then
    iproute=/vm/iproute2/ip
    add_elf "$iproot/bin/ip" "$iproute"
fi

# vm/'s own programs, built for the target with its compiler.
helper_flags=(-std=c++17 -O2 -Wall -Wextra)
"$cxx" "${helper_flags[@]}" -static -o "$run/vcan-probe" "$here/vcan_probe.cpp" ||
    die "$cxx could not build vcan_probe.cpp"
add_elf "$run/vcan-probe" /vm/bin/vcan-probe
if [ "$bus" = controller ]; then
    "$cxx" "${helper_flags[@]}" -static -o "$run/controller-probe" "$here/controller_probe.cpp" ||
        die "$cxx could not build controller_probe.cpp"
    add_elf "$run/controller-probe" /vm/bin/controller-probe
fi

inject_bin=
pycan_script=
pycan_why="no project build in this image"
python_bin=
case_lines=
suite_lines=
host_bin=
modsim_bin=
decode_bin=
host_why="no project build in this image"
session_script=
session_why=$host_why
selftest=
if [ $probe_only = 0 ]; then
    cache_var() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n1; }
    build_src=$(cache_var CMAKE_HOME_DIRECTORY)
    build_cxx=$(cache_var CMAKE_CXX_COMPILER)
    if [ -z "$build_cxx" ]; then
        # A toolchain file leaves the compiler out of the cache.
        build_cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
            "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -n1) || true
    fi
    build_strip=$(cache_var CMAKE_STRIP)
    [ -n "$build_strip" ] && strip_tool=$build_strip

    # Every program and shared object of the build, at its own path, so the
    # paths CMake compiled into the tests hold inside the VM too.
    count=0
    while IFS= read -r -d '' f; do
        head -c 4 "$f" 2>/dev/null | grep -q "ELF" || continue
        case $(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p') in
        EXEC | DYN) ;;
        *) continue ;;
        esac
        add_elf "$f" "$f"
        count=$((count + 1))
    # Not the packages' staged copies (build/packages; build/deb, where the
    # Debian packages of every architecture are built; the chroot image): a
    # libzqnvcan.so.1 there would shadow the build's own.
    done < <(find "$build" \( -name CMakeFiles -o -name vm-cache -o -name _deps -o -name Testing \
        -o -path "$build/packages" -o -path "$build/deb" -o -path "$build/debian-chroot" \) -prune \
        -o -type f \( -perm -u+x -o -name '*.so*' \) -print0)
    log "$count programs and libraries of $build in the image"

    # The build's sources at their own path too (tests may read files there).
    if [ -n "$build_src" ] && [ -d "$build_src/.git" ]; then
        (cd "$build_src" && git ls-files -z | cpio -0 -pdm --quiet "$stage$build_src") ||
            die "could not copy the sources of $build_src"
    elif [ -n "$build_src" ] && [ -d "$build_src" ]; then
        # Not a git work tree: everything but build folders.
        mkdir -p "$stage$build_src"
        tar -C "$build_src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$stage$build_src" -xf - ||
            die "could not copy the sources of $build_src"
    fi

    # The suites: the default list covers the channel and command, simulator
    # and device folders; a missing one is named and skipped.
    # The virtual bus's own behaviour suites join them on the vcan run
    # (where the kernel's vcan is the reference they are checked against),
    # each once its source honours ZQN_TEST_BUS: before that it would pass
    # on the virtual bus and the frame count would fail it.
    if [ ${#suites[@]} -eq 0 ]; then
        suites=("tests/can/*_test" "tests/modsim/*_test" "tests/device/*_test")
        if [ "$bus" = vcan ]; then
            for bin in "$build"/tests/vcan/*_test; do
                [ -x "$bin" ] && [ -f "$bin" ] || continue
                src=$build_src/tests/vcan/$(basename "$bin").cpp
                fixture=$build_src/tests/vcan/vcan_fixture.h
                # A suite of the fixture's runs on the kernel's can0 only
                # where it is instantiated on each bus (the kernel's among
                # them); one on the virtual buses alone (their faults) has
                # nothing to do here.
                if grep -qs ZQN_TEST_BUS "$src" ||
                    { grep -qs '#include "vcan_fixture.h"' "$src" && grep -qs ZQN_TEST_BUS "$fixture" &&
                        grep -qs INSTANTIATE_ON_EACH_BUS "$src"; }; then
                    suites+=("tests/vcan/$(basename "$bin")")
                else
                    log "tests/vcan/$(basename "$bin") left out: $src does not read ZQN_TEST_BUS nor run on each bus"
                fi
            done
        fi
    fi
    for s in "${suites[@]}"; do
        glob=${s%%=*}
        filter=-
        [ "$glob" != "$s" ] && filter=${s#*=}
        found=0
        for bin in "$build"/$glob; do
            [ -x "$bin" ] && [ -f "$bin" ] || continue
            suite_lines+="$bin $filter"$'\n'
            found=1
        done
        [ $found = 1 ] || log "no test binary matches $glob in $build: skipped"
    done

    # inject-check against this build's channel library.
    lib=$build/TVXSPProcessor/libinfy_can_comm.a
    if [ -f "$lib" ] && [ -n "$build_cxx" ]; then
        "$build_cxx" "${helper_flags[@]}" -I"$build_src/TVXSPProcessor" -o "$run/inject-check" \
            "$here/inject_check.cpp" "$lib" || die "$build_cxx could not build inject_check.cpp"
        add_elf "$run/inject-check" /vm/bin/inject-check
        inject_bin=/vm/bin/inject-check
    else
        log "no $lib: the cansend checks are skipped"
    fi

    # zqn-host and zqn-modsim for the session, the restart and the re-plug;
    # the scripted session only when a zqn-expect that runs here can check
    # the recording afterwards.
    [ -z "$expect_tool" ] && [ $native = 1 ] && expect_tool=$build/tools/zqn-expect
    if [ ! -x "$build/tools/zqn-host" ] || [ ! -x "$build/modsim/zqn-modsim" ]; then
        host_why="the build has no tools/zqn-host or modsim/zqn-modsim"
        session_why=$host_why
    else
        host_bin=$build/tools/zqn-host
        modsim_bin=$build/modsim/zqn-modsim
        if [ ! -f "$build_src/tools/demo-session.txt" ]; then
            session_why="the sources have no tools/demo-session.txt"
        elif [ -z "$expect_tool" ] || [ ! -x "$expect_tool" ]; then
            session_why="no zqn-expect for this machine to check the frames (--expect-tool)"
        else
            session_script=$build_src/tools/demo-session.txt
        fi
    fi
    case " $checks " in *" session "*) [ -n "$session_script" ] || log "session skipped: $session_why" ;; esac
    # zqn-decode live in the session, when one that runs here can read the
    # recording to compare.
    [ -z "$decode_tool" ] && [ $native = 1 ] && decode_tool=$build/tools/zqn-decode/zqn-decode
    if [ -n "$session_script" ] && [ "$bus" != slcan ] && [ -x "$build/tools/zqn-decode/zqn-decode" ] &&
        [ -n "$decode_tool" ] && [ -x "$decode_tool" ]; then
        decode_bin=$build/tools/zqn-decode/zqn-decode
    elif [ -n "$session_script" ]; then
        log "zqn-decode live skipped: no tools/zqn-decode/zqn-decode, or none for this machine (--decode-tool)"
    fi
    # Cases the console names one by one (they also run in their suite):
    # the round with the clock after 2038, which matters where time_t was
    # 32 bits (armhf). A case is there when its name is in the binary.
    for c in "tests/device/device_sampling_test=*RoundsAfter2038KeepTheirTime*"; do
        bin=$build/${c%%=*}
        pat=${c#*=}
        if [ -x "$bin" ] && grep -qa "${pat//\*/}" "$bin"; then
            case_lines+="$bin $pat"$'\n'
        else
            log "case ${pat//\*/} not in ${c%%=*}: not named"
        fi
    done
    # python-can's check of the bus, with Debian's python3 and python3-can.
    if [ "$bus" = vcan ] && [ -f "$build_src/tests/vcan/pycan_check.py" ]; then
        pycan_script=$build_src/tests/vcan/pycan_check.py
    else
        pycan_why="the sources have no tests/vcan/pycan_check.py"
    fi
    # The frame count's own check: one small bus test run off the kernel's bus.
    [ -x "$build/tests/can/can_bus_test" ] &&
        selftest="$build/tests/can/can_bus_test Channel.SendPutsTheFrameOnTheBus"
fi

# Debian's python3 with python3-can and what it imports: the build
# machine's own on x86_64; for another architecture its interpreter and
# standard library from Debian's packages, unpacked, with the pure-Python
# packages (arch all) of this machine. Extension modules whose libraries are
# not at hand are left out (python-can needs none of those).
add_python() {
    local pyroot=/ pv=python3.11 dp=/usr/lib/python3/dist-packages p e so
    if [ $native = 0 ]; then
        fetch_debs "$pv-minimal:$deb_arch" "lib$pv-minimal:$deb_arch" "lib$pv-stdlib:$deb_arch" \
            "libexpat1:$deb_arch" "libffi8:$deb_arch" "libbz2-1.0:$deb_arch" "liblzma5:$deb_arch" \
            "zlib1g:$deb_arch" "libuuid1:$deb_arch" "libcrypt1:$deb_arch" "libsqlite3-0:$deb_arch"
        unpack_tree "$work/pyroot" "${debs[@]}" || true
        pyroot=$work/pyroot
        lib_dirs+=("$pyroot/lib/$triplet" "$pyroot/usr/lib/$triplet")
    fi
    [ -x "$pyroot/usr/bin/$pv" ] || { pycan_why="no $pv for $arch"; return 1; }
    add_elf "$pyroot/usr/bin/$pv" /usr/bin/python3
    mkdir -p "$stage/usr/lib/$pv" "$stage$dp"
    tar -C "$pyroot/usr/lib/$pv" --exclude=test --exclude=idlelib --exclude=tkinter \
        --exclude=turtledemo --exclude=ensurepip --exclude=lib2to3 --exclude=lib-dynload \
        --exclude='config-3.*' -cf - . | tar -C "$stage/usr/lib/$pv" -xf - ||
        die "could not copy the standard library of $pv"
    mkdir -p "$stage/usr/lib/$pv/lib-dynload"
    for so in "$pyroot/usr/lib/$pv/lib-dynload/"*.so; do
        ( add_elf "$so" "/usr/lib/$pv/lib-dynload/$(basename "$so")" ) > /dev/null 2>&1 ||
            rm -f "$stage/usr/lib/$pv/lib-dynload/$(basename "$so")"
    done
    for p in python3-can python3-serial python3-msgpack python3-packaging \
        python3-typing-extensions python3-wrapt python3-pkg-resources; do
        installed "$p" || need_packages "$p"
        for e in $(dpkg -L "$p" | grep "^$dp/[^/]*\$"); do
            cp -a "$e" "$stage$dp/"
        done
    done
    # The compiled speed-ups are the build machine's; elsewhere the
    # packages' pure-Python fallbacks serve.
    [ $native = 1 ] || find "$stage$dp" -name '*.so' -delete
    python_bin=/usr/bin/python3
}
if [ -n "$pycan_script" ] && ! add_python; then
    log "python-can check skipped: $pycan_why"
    pycan_script=
fi
[ -n "$pycan_script" ] && log "python3 and python3-can in the image for $pycan_script"

if [ -z "$suite_lines" ]; then
    suite_summary="none"
else
    suite_summary=$(echo -n "$suite_lines" | awk '{print $1}' | xargs -n1 basename | tr '\n' ' ')
fi
log "suites: $suite_summary"

log "checks in the VM: $checks"

cat > "$stage/vm/config" << EOF
ARCH='$arch'
TRIPLET='$triplet'
BUS='$bus'
CHECKS='$checks'
IPROUTE='$iproute'
SUITE_TIMEOUT=600
INJECT_BIN='$inject_bin'
HOST_BIN='$host_bin'
MODSIM_BIN='$modsim_bin'
DECODE_BIN='$decode_bin'
HOST_WHY='$host_why'
SESSION_SCRIPT='$session_script'
SESSION_WHY='$session_why'
SUITES='$suite_lines'
NO_BUS_SUITES='can_vocab_test'
SELFTEST='$selftest'
PYTHON='$python_bin'
CASES='$case_lines'
PYCAN_SCRIPT='$pycan_script'
PYCAN_WHY='$pycan_why'
EOF

initrd=$run/initrd.cpio.gz
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$initrd" ||
    die "could not pack $initrd"
log "image $(du -h "$initrd" | cut -f1), modules: $(tr '\n' ' ' < "$stage/lib/modules/load-order")"
rm -rf "$stage"
flock -u 9

# ------------------------------------------------------------------ the boot
qemu_args=("${qemu_machine[@]}" -accel "$accel" -m 1024 -smp "$smp" -kernel "$kernel" -initrd "$initrd"
    -append "console=$console quiet panic=-1" -nographic -no-reboot -nic none)
[ "$arch" = x86_64 ] && [ "$accel" = kvm ] && qemu_args+=(-cpu host)
# Two controllers on one emulated wire.
[ "$bus" = controller ] && qemu_args+=(-object can-bus,id=canbus0
    -device kvaser_pci,canbus=canbus0 -device kvaser_pci,canbus=canbus0)
qemu_args+=("${extra_qemu[@]}")
console_log=$run/console.log
log "booting: $qemu ${qemu_args[*]}"
start_ms=$(($(date +%s%N) / 1000000))
set +e
# The console as plain lines: no carriage returns, no terminal escapes (the
# firmware clears the screen).
timeout --foreground -k 5 "$timeout_s" "$qemu" "${qemu_args[@]}" < /dev/null 2>&1 |
    sed -u 's/\r$//; s/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g' | tee "$console_log"
qemu_rc=${PIPESTATUS[0]}
set -e
elapsed_ms=$(($(date +%s%N) / 1000000 - start_ms))
elapsed=$((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000)))

result=FAIL
grep -qx 'ZQN-VM-RESULT: PASS' "$console_log" && result=PASS
[ $qemu_rc = 124 ] && log "qemu did not finish within $timeout_s s"
counts=$(sed -n 's/^ZQN-VM: checks in the VM: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' \
    "$console_log" | tail -n1)
n_pass=${counts% *}
n_fail=${counts#* }
if [ -z "$counts" ]; then
    # A VM that never reported counts as one failed check.
    n_pass=0
    n_fail=1
fi

# The session's recording against the frames it must produce: identifiers,
# lengths, data and order (zqn-expect --check).
case " $checks " in *" session "*) ;; *) session_script= ;; esac
if [ -n "$session_script" ] && ! grep -qx 'ZQN-VM: frames-end session' "$console_log"; then
    log "FAIL session frames: the VM printed no recording of the session"
    n_fail=$((n_fail + 1))
    result=FAIL
elif [ -n "$session_script" ]; then
    recording=$run/session-candump.log
    sed -n '/^ZQN-VM: frames-begin session$/,/^ZQN-VM: frames-end session$/p' "$console_log" |
        grep '^(' > "$recording.read" || true
    # With two CPUs the kernel hands a frame to its receivers one after the
    # other, so a fast answer can reach candump before the request that
    # caused it; the time stamps (taken as the frame entered the stack) keep
    # the bus's order. They are all of one width: a text sort is a time sort.
    LC_ALL=C sort -s -k1,1 "$recording.read" > "$recording"
    reordered=$(diff "$recording.read" "$recording" | grep -c '^>') || true
    log "session: candump recorded $(wc -l < "$recording") frames ($reordered read out of" \
        "time-stamp order); checking them in time-stamp order with zqn-expect"
    if "$expect_tool" --modules 4 --script "$session_script" --check "$recording"; then
        log "PASS session frames as zqn-expect derives them"
        n_pass=$((n_pass + 1))
    else
        log "FAIL session frames differ from what zqn-expect derives (recording: $recording)"
        n_fail=$((n_fail + 1))
        result=FAIL
    fi
    # What zqn-decode read live on the kernel's interface against its
    # reading of candump's recording of the same traffic.
    if [ -n "$decode_bin" ]; then
        live=$run/decode-live.json
        sed -n '/^ZQN-VM: decode-begin session$/,/^ZQN-VM: decode-end session$/p' "$console_log" |
            grep '^{' > "$live" || true
        if "$decode_tool" --json "$recording" > "$run/decode-recorded.json" &&
            python3 "$here/same-decode.py" "$live" "$run/decode-recorded.json"; then
            log "PASS zqn-decode live on the kernel's interface equals its reading of the recording"
            n_pass=$((n_pass + 1))
        else
            log "FAIL zqn-decode live differs from its reading of the recording ($live)"
            n_fail=$((n_fail + 1))
            result=FAIL
        fi
    fi
fi
log "boot to result: ${elapsed} s wall"
log "checks: $n_pass passed, $n_fail failed; result: $result"
[ $result = PASS ]
