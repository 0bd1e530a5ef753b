# ARMv7 hard-float (Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(ZQN_TRIPLET arm-linux-gnueabihf)
set(ZQN_PROCESSOR arm)
set(ZQN_QEMU qemu-arm)
set(ZQN_DEB_ARCH armhf)
# 64-bit time and file offsets (glibc 2.34 or newer). With a 32-bit time_t,
# time() and the local-time conversions overflow on 19 January 2038, and a
# controller installed now is still in service then; 64-bit time needs
# 64-bit offsets too. Without those, stat() and readdir() also fail with
# EOVERFLOW on file systems that hand out 64-bit values (XFS, btrfs, NFS,
# overlay roots; ext4 directory offsets seen by a process under qemu-user).
# No framework header carries time_t, timeval, timespec, off_t, ino_t or
# struct stat (the framework passes boost::posix_time::ptime, whose count is
# 64-bit, and the 7-byte tele_c_time; the framework-time test checks the
# time types), so the plug-in's boundary with the host is the same either
# way.
set(ZQN_TIME_FLAGS "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${ZQN_TIME_FLAGS}")
# GCC's note that the ARM argument passing of some aggregates changed in
# GCC 7.1 concerns only mixing with code built by GCC 6 or older.
set(CMAKE_CXX_FLAGS_INIT "${ZQN_TIME_FLAGS} -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
