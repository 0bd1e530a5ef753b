# The host framework's headers a plug-in compiles against. Sets
# ZQN_FRAMEWORK_INCLUDE_DIRS (its include/ and interface/ folders) and
# ZQN_FRAMEWORK_HEADERS (every header, as full paths).
#
# ZQN_FRAMEWORK_INCLUDE_DIR empty: the stand-ins of this tree. Otherwise the
# folder of the integrator's framework headers, laid out as the framework
# lays them out (its headers include each other as "../include/command.h").
# Every header listed here must be there: a missing one is a configure error.

set(zqn_framework_header_names
  include/Provider.h
  include/command.h
  interface/TVXController.h
  interface/TVXSPDevice.h
  interface/TVXVDevice.h
  interface/VDeviceInterface.h
  interface/common_interface.h)

if(ZQN_FRAMEWORK_INCLUDE_DIR)
  get_filename_component(zqn_framework_root ${ZQN_FRAMEWORK_INCLUDE_DIR} ABSOLUTE)
  message(STATUS "framework headers: ${zqn_framework_root} (the stand-ins of this tree are not used)")
else()
  set(zqn_framework_root ${CMAKE_SOURCE_DIR})
endif()

set(ZQN_FRAMEWORK_HEADERS "")
foreach(h ${zqn_framework_header_names})
  if(NOT EXISTS ${zqn_framework_root}/${h})
    message(FATAL_ERROR "framework header ${zqn_framework_root}/${h} is missing")
  endif()
  list(APPEND ZQN_FRAMEWORK_HEADERS ${zqn_framework_root}/${h})
endforeach()
set(ZQN_FRAMEWORK_INCLUDE_DIRS ${zqn_framework_root}/include ${zqn_framework_root}/interface)

# The framework's base class header is kept with the plug-in's sources (its
# device class derives from it) and is this tree's even when the integrator's
# framework headers are used. Whoever sees the framework's headers sees it,
# through a folder of its own, not through the plug-in's folder.
set(zqn_spmodbus_dir ${CMAKE_BINARY_DIR}/framework-base)
file(MAKE_DIRECTORY ${zqn_spmodbus_dir})
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/TVXSPProcessor/SPModbus.h ${zqn_spmodbus_dir}/SPModbus.h SYMBOLIC)
list(APPEND ZQN_FRAMEWORK_INCLUDE_DIRS ${zqn_spmodbus_dir})
