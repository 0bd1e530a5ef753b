# Install step of the manual pages (included by the install script that
# packaging/CMakeLists.txt adds): each page made by man-page.cmake gets the
# plug-in's path under the prefix of this install, is compressed and
# installed in <prefix>/share/man/man1. Set by the caller: ZQN_MAN_TEMPLATES,
# ZQN_MAN_STAGE, ZQN_MANDIR, ZQN_PLUGIN_REL, ZQN_GZIP.

set(zqn_man_plugin "${CMAKE_INSTALL_PREFIX}/${ZQN_PLUGIN_REL}")
# As help2man writes a path in a page.
string(REPLACE "-" "\\-" zqn_man_plugin "${zqn_man_plugin}")
file(MAKE_DIRECTORY ${ZQN_MAN_STAGE})
foreach(zqn_man_template ${ZQN_MAN_TEMPLATES})
  get_filename_component(zqn_man_name ${zqn_man_template} NAME)
  string(REGEX REPLACE "\\.in$" "" zqn_man_name ${zqn_man_name})
  file(READ ${zqn_man_template} zqn_man_page)
  string(REPLACE "@ZQN_INSTALLED_PLUGIN@" "${zqn_man_plugin}" zqn_man_page "${zqn_man_page}")
  file(WRITE ${ZQN_MAN_STAGE}/${zqn_man_name} "${zqn_man_page}")
  execute_process(COMMAND ${ZQN_GZIP} -9nf ${ZQN_MAN_STAGE}/${zqn_man_name} RESULT_VARIABLE zqn_man_rc)
  if(NOT zqn_man_rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${ZQN_MAN_STAGE}/${zqn_man_name} failed (${zqn_man_rc})")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZQN_MANDIR}/man1" TYPE FILE
    FILES ${ZQN_MAN_STAGE}/${zqn_man_name}.gz)
endforeach()
# The install script goes on with the other components: leave no variable
# behind (an if() on a quoted component name would read one of the same name).
unset(zqn_man_plugin)
unset(zqn_man_template)
unset(zqn_man_name)
unset(zqn_man_page)
unset(zqn_man_rc)
