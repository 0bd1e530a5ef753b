# Cross build for a Debian/Linux ARM controller with Debian's cross compilers
# and the target's libraries installed as multiarch packages on this machine
# (libjsoncpp-dev:<arch>, libboost-date-time-dev:<arch>, libgtest-dev:<arch>).
#
# Included by the per-architecture files beside it, which set ZQN_TRIPLET
# (GNU triplet, also the multiarch directory name), ZQN_PROCESSOR and
# ZQN_QEMU (the qemu-user program for the target) before including this.
#
# Test programs run under qemu-user: CMAKE_CROSSCOMPILING_EMULATOR is used by
# add_test(), gtest_discover_tests() and ctest. The emulator's library root
# (QEMU_LD_PREFIX, the same as qemu's -L) is the multiarch root "/": the
# target's loader (/lib/ld-linux-*.so.*), libc and libstdc++ come from
# libc6:<arch> and libstdc++6:<arch>, the packages the controller runs, so
# loader and libc always match.

if(NOT ZQN_TRIPLET)
  message(FATAL_ERROR "include an architecture file (armhf.cmake or arm64.cmake), not this one")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZQN_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${ZQN_TRIPLET})

set(CMAKE_C_COMPILER ${ZQN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZQN_TRIPLET}-g++)

# Look for the target's packages and libraries only in its multiarch
# directories (CMAKE_LIBRARY_ARCHITECTURE) and the arch-independent ones,
# never in the build machine's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZQN_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# The target's readelf (plain readelf reads any ELF too); the plug-in's
# linkage test takes it from READELF.
find_program(ZQN_CROSS_READELF NAMES ${ZQN_TRIPLET}-readelf readelf)
set(READELF ${ZQN_CROSS_READELF} CACHE FILEPATH "readelf used by the linkage test")

set(ZQN_QEMU_LD_PREFIX / CACHE PATH "root the emulator takes the target's loader and libraries from")
find_program(ZQN_QEMU_PROGRAM NAMES ${ZQN_QEMU} ${ZQN_QEMU}-static)
if(ZQN_QEMU_PROGRAM)
  # Without binfmt_misc the build machine's kernel cannot exec an ARM
  # program, so a test that starts one of the project's programs must start
  # it as "$ZQN_EMULATOR program args...". ZQN_EMULATOR names qemu; the
  # root for the target's libraries is passed in QEMU_LD_PREFIX, which the
  # child's qemu inherits. Both are unset on a native build.
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${ZQN_QEMU_LD_PREFIX}
    ZQN_EMULATOR=${ZQN_QEMU_PROGRAM} ${ZQN_QEMU_PROGRAM})
endif()
