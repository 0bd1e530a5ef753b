# ARMv7 hard-float (Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(ZQN_TRIPLET arm-linux-gnueabihf)
set(ZQN_PROCESSOR arm)
set(ZQN_QEMU qemu-arm)
set(ZQN_DEB_ARCH armhf)
# 64-bit file offsets and inode numbers: without them stat() and readdir()
# fail with EOVERFLOW on file systems that hand out 64-bit values (XFS, btrfs,
# NFS, overlay roots; ext4 directory offsets seen by a process under
# qemu-user). No framework header carries off_t, ino_t or struct stat, so
# the plug-in's boundary with the host is the same either way.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# GCC's note that the ARM argument passing of some aggregates changed in
# GCC 7.1 concerns only mixing with code built by GCC 6 or older.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
