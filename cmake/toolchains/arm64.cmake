# 64-bit ARM (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(ZQN_TRIPLET aarch64-linux-gnu)
set(ZQN_PROCESSOR aarch64)
set(ZQN_QEMU qemu-aarch64)
set(ZQN_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
