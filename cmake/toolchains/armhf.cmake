# ARMv7 hard-float (Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(ZQN_TRIPLET arm-linux-gnueabihf)
set(ZQN_PROCESSOR arm)
set(ZQN_QEMU qemu-arm)
set(ZQN_DEB_ARCH armhf)
# GCC's note that the ARM argument passing of some aggregates changed in
# GCC 7.1 concerns only mixing with code built by GCC 6 or older.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
