# Install step of the manual pages (included by the install script that
# packaging/CMakeLists.txt adds): each page made by man-page.cmake gets the
# plug-in's path under the prefix of this install, is compressed and
# installed in <prefix>/share/man/man1. Set by the caller: ZQN_MAN_TEMPLATES,
# ZQN_MAN_STAGE, ZQN_MANDIR, ZQN_PLUGIN_REL, ZQN_GZIP.

set(plugin "${CMAKE_INSTALL_PREFIX}/${ZQN_PLUGIN_REL}")
# As help2man writes a path in a page.
string(REPLACE "-" "\\-" plugin "${plugin}")
file(MAKE_DIRECTORY ${ZQN_MAN_STAGE})
foreach(template ${ZQN_MAN_TEMPLATES})
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  file(READ ${template} page)
  string(REPLACE "@ZQN_INSTALLED_PLUGIN@" "${plugin}" page "${page}")
  file(WRITE ${ZQN_MAN_STAGE}/${name} "${page}")
  execute_process(COMMAND ${ZQN_GZIP} -9nf ${ZQN_MAN_STAGE}/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${ZQN_MAN_STAGE}/${name} failed (${rc})")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZQN_MANDIR}/man1" TYPE FILE
    FILES ${ZQN_MAN_STAGE}/${name}.gz)
endforeach()
