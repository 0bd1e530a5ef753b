# Install rules and Debian packages.
#
#   cmake --install <build> [--prefix DIR]     (default prefix /usr/local)
#   (cd <build> && cpack)                      (packages, prefix /usr)
#
# Layout under the prefix (LIBDIR is lib/<multiarch>, e.g.
# lib/arm-linux-gnueabihf, when the compiler reports a multiarch name, else
# GNUInstallDirs' libdir):
#   LIBDIR/tvx/plugins/qxrchargerzqn.so     the plug-in (ZQN_PLUGIN_DIR)
#   LIBDIR/libtvxhost.so, LIBDIR/libzqnvcan.so
#   bin/zqn-host, zqn-modsim, zqn-vcand, zqn-canmon, zqn-expect
#   include/tvx/                            framework headers, the data
#                                           record, the host library's API
#   include/zqnvcan/                        the virtual bus's control API
#
# Packages (CPack DEB, one set per architecture; the architecture is the
# target's, from the toolchain file when cross-building):
#   qxrchargerzqn        the plug-in alone, for the controller
#   qxrchargerzqn-tools  host library and programs, virtual bus, headers
#
# Targets are defined in other folders and may not exist yet: each rule is
# guarded, so this file installs what the tree builds.

include(GNUInstallDirs)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(ZQN_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(ZQN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(ZQN_PLUGIN_DIR ${ZQN_INSTALL_LIBDIR}/tvx/plugins CACHE STRING
  "where the plug-in is installed, relative to the prefix")
set(ZQN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tvx)

# The plug-in. It needs nothing but the runtime libraries: the framework's
# symbols and JsonCpp come from the host process that loads it.
if(TARGET qxrchargerzqn)
  install(TARGETS qxrchargerzqn
    LIBRARY DESTINATION ${ZQN_PLUGIN_DIR} COMPONENT plugin)
endif()

# Shared libraries of the host side.
foreach(lib tvxhost zqnvcan)
  if(TARGET ${lib})
    install(TARGETS ${lib}
      LIBRARY DESTINATION ${ZQN_INSTALL_LIBDIR} COMPONENT tools
      NAMELINK_COMPONENT tools)
  endif()
endforeach()

# Programs. They find the libraries above beside them, in LIBDIR, also
# under a prefix the loader does not search (e.g. a staging folder).
foreach(prog zqn-host zqn-modsim zqn-vcand zqn-canmon zqn-expect)
  if(TARGET ${prog})
    get_target_property(zqn_rpath ${prog} INSTALL_RPATH)
    if(NOT zqn_rpath)
      set_target_properties(${prog} PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZQN_INSTALL_LIBDIR}")
    endif()
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# Headers a plug-in or a host program is compiled against, in one folder.
file(GLOB zqn_framework_public_headers
  ${CMAKE_SOURCE_DIR}/include/*.h
  ${CMAKE_SOURCE_DIR}/interface/*.h)
install(FILES ${zqn_framework_public_headers}
  ${CMAKE_SOURCE_DIR}/TVXSPProcessor/SPModbus.h
  ${CMAKE_SOURCE_DIR}/TVXSPProcessor/QXRChargerZQN_interface.h
  DESTINATION ${ZQN_INSTALL_INCLUDEDIR} COMPONENT tools)
if(TARGET tvxhost AND EXISTS ${CMAKE_SOURCE_DIR}/host/tvx_host.h)
  install(FILES ${CMAKE_SOURCE_DIR}/host/tvx_host.h
    DESTINATION ${ZQN_INSTALL_INCLUDEDIR} COMPONENT tools)
endif()
if(TARGET zqnvcan)
  foreach(h vcan.h testbus.h)
    if(EXISTS ${CMAKE_SOURCE_DIR}/vcan/${h})
      install(FILES ${CMAKE_SOURCE_DIR}/vcan/${h}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqnvcan COMPONENT tools)
    endif()
  endforeach()
endif()

# Debian packages.
if(ZQN_DEB_ARCH)
  set(zqn_deb_arch ${ZQN_DEB_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE zqn_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE zqn_dpkg_rc ERROR_QUIET)
  if(NOT zqn_dpkg_rc EQUAL 0 OR NOT zqn_deb_arch)
    set(zqn_deb_arch amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxrchargerzqn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "charging station software")
set(CPACK_PACKAGE_CONTACT "charging station software <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${zqn_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME qxrchargerzqn)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
  "Rectifier power-module driver plug-in for the charging station's host device framework")
# The versions the built objects ask for (GLIBC_2.34, GLIBCXX_3.4.29 for the
# plug-in, 3.4.30 for the programs): Debian 12 or a controller image as new.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qxrchargerzqn-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Host stand-in, module simulator, virtual CAN bus and headers for the power-module plug-in")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libjsoncpp25")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "libjsoncpp-dev, libboost-date-time-dev")

include(CPack)

# What each package must list, for cmake/check-packages.cmake: one
# "package|architecture|path|ELF machine or -" a line.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(zqn_elf_machine AArch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(zqn_elf_machine ARM)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(zqn_elf_machine "Advanced Micro Devices X86-64")
else()
  set(zqn_elf_machine -)
endif()
set(zqn_pkg_prefix ${CPACK_PACKAGING_INSTALL_PREFIX})
set(zqn_manifest "")
macro(zqn_expect pkg path elf)
  string(APPEND zqn_manifest "${pkg}|${zqn_deb_arch}|${path}|${elf}\n")
endmacro()
if(TARGET qxrchargerzqn)
  zqn_expect(qxrchargerzqn ${zqn_pkg_prefix}/${ZQN_PLUGIN_DIR}/$<TARGET_FILE_NAME:qxrchargerzqn> "${zqn_elf_machine}")
endif()
foreach(lib tvxhost zqnvcan)
  if(TARGET ${lib})
    zqn_expect(qxrchargerzqn-tools ${zqn_pkg_prefix}/${ZQN_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${lib}> "${zqn_elf_machine}")
    zqn_expect(qxrchargerzqn-tools ${zqn_pkg_prefix}/${ZQN_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:${lib}> -)
  endif()
endforeach()
foreach(prog zqn-host zqn-modsim zqn-vcand zqn-canmon zqn-expect)
  if(TARGET ${prog})
    zqn_expect(qxrchargerzqn-tools ${zqn_pkg_prefix}/${CMAKE_INSTALL_BINDIR}/${prog} "${zqn_elf_machine}")
  endif()
endforeach()
foreach(h ${zqn_framework_public_headers} SPModbus.h QXRChargerZQN_interface.h)
  get_filename_component(h ${h} NAME)
  zqn_expect(qxrchargerzqn-tools ${zqn_pkg_prefix}/${ZQN_INSTALL_INCLUDEDIR}/${h} -)
endforeach()
if(TARGET tvxhost AND EXISTS ${CMAKE_SOURCE_DIR}/host/tvx_host.h)
  zqn_expect(qxrchargerzqn-tools ${zqn_pkg_prefix}/${ZQN_INSTALL_INCLUDEDIR}/tvx_host.h -)
endif()
if(TARGET zqnvcan AND EXISTS ${CMAKE_SOURCE_DIR}/vcan/vcan.h)
  zqn_expect(qxrchargerzqn-tools ${zqn_pkg_prefix}/${CMAKE_INSTALL_INCLUDEDIR}/zqnvcan/vcan.h -)
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/zqn-package-files.txt CONTENT "${zqn_manifest}")

if(ZQN_BUILD_TESTS)
  add_test(NAME Packages.ListExpectedFiles
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DREADELF=${CMAKE_READELF}
            -P ${CMAKE_CURRENT_LIST_DIR}/check-packages.cmake)
  set_tests_properties(Packages.ListExpectedFiles PROPERTIES LABELS packages TIMEOUT 300)
endif()
