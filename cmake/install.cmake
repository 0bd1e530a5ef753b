# Install rules.
#
#   cmake --install <build> [--prefix DIR]     (default prefix /usr/local)
#   dpkg-buildpackage -us -uc -b               (Debian packages, debian/)
#
# Layout under the prefix (LIBDIR is lib/<multiarch>, e.g.
# lib/arm-linux-gnueabihf, when the compiler reports a multiarch name, else
# GNUInstallDirs' libdir):
#   LIBDIR/tvx/plugins/qxrchargerzqn.so     the plug-in (ZQN_PLUGIN_DIR)
#   LIBDIR/qxrchargerzqn/libtvxhost.so.1, libzqnvcan.so.1
#                                           private libraries of the programs
#   bin/zqn-host, zqn-modsim, zqn-vcand, zqn-canmon, zqn-expect, zqn-decode
#   LIBDIR/wireshark/plugins/zqn.lua        the Wireshark dissector (where
#                                           Wireshark 4.0 loads global Lua
#                                           plug-ins on Debian 12)
#   share/man/man1/<program>.1.gz
#   include/tvx/{include,interface,TVXSPProcessor}/
#                                           the framework's headers, the data
#                                           record and SPModbus.h, laid out as
#                                           -DZQN_FRAMEWORK_INCLUDE_DIR takes them
#
# Components: "plugin" (the plug-in alone, for the controller) and "tools"
# (the rest). ZQN_INSTALL_LIBDIR, ZQN_PLUGIN_DIR and ZQN_PRIVATE_LIBDIR are
# set by the top CMakeLists.txt, as is ZQN_PROGRAMS.

# The plug-in. It needs nothing but the runtime libraries: the framework's
# symbols and JsonCpp come from the host process that loads it.
install(TARGETS qxrchargerzqn LIBRARY DESTINATION ${ZQN_PLUGIN_DIR} COMPONENT plugin)
if(ZQN_PLUGIN_ONLY)
  return()
endif()

# The host stand-in and the virtual bus are the programs' private libraries
# (the real host framework brings its own): a folder of their own, no
# development symlink, found through the programs' RUNPATH.
install(TARGETS tvxhost zqnvcan
  LIBRARY DESTINATION ${ZQN_PRIVATE_LIBDIR} COMPONENT tools NAMELINK_SKIP)

foreach(prog ${ZQN_PROGRAMS})
  set_target_properties(${prog} PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZQN_PRIVATE_LIBDIR}")
  install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endforeach()

# The Wireshark dissector of the power-module protocol ("tshark -G folders":
# Global Lua Plugins).
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/zqn.lua
  DESTINATION ${ZQN_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)

# Headers a plug-in is compiled against, in the framework's own layout.
foreach(h ${ZQN_FRAMEWORK_HEADERS})
  get_filename_component(sub ${h} DIRECTORY)
  get_filename_component(sub ${sub} NAME)
  install(FILES ${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tvx/${sub} COMPONENT tools)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/TVXSPProcessor/SPModbus.h
  ${CMAKE_SOURCE_DIR}/TVXSPProcessor/QXRChargerZQN_interface.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tvx/TVXSPProcessor COMPONENT tools)
