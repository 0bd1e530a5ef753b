# A program's manual page from its --help (help2man), as a template for the
# install step:
#   cmake -DHELP2MAN=... -DRUN=<script running the program> -DPROGRAM=<name>
#         -DNAME=<one-line description> -DVERSION=<version>
#         -DBUILT_PLUGIN=<the plug-in in the build tree>
#         -DBUILD_DIR=... -DSOURCE_DIR=... -DOUTPUT=<page>.in -P man-page.cmake
#
# A program run from the build tree names the build tree's plug-in as its
# default; the installed program names the installed one. So the built
# plug-in's path becomes @ZQN_INSTALLED_PLUGIN@, which the install step
# (install-man-pages.cmake) replaces with the path under the install prefix.
# Any other path of the build machine left in the page is an error.

foreach(v HELP2MAN RUN PROGRAM NAME VERSION BUILT_PLUGIN BUILD_DIR SOURCE_DIR OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "man-page.cmake: ${v} not given")
  endif()
endforeach()

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION}
          --name=${NAME} --section=1 --output=${OUTPUT}.raw ${RUN}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM} (${rc})")
endif()
file(READ ${OUTPUT}.raw page)
file(REMOVE ${OUTPUT}.raw)

# help2man writes the page under the name of the script it ran: the
# program's own name, so nothing to rename. The built plug-in as the
# program printed it (resolved) and as CMake names it.
file(REAL_PATH ${BUILT_PLUGIN} built_real)
foreach(p ${built_real} ${BUILT_PLUGIN})
  # help2man escapes '-' as '\-' in the page.
  string(REPLACE "-" "\\-" p_roff "${p}")
  string(REPLACE "${p_roff}" "@ZQN_INSTALLED_PLUGIN@" page "${page}")
  string(REPLACE "${p}" "@ZQN_INSTALLED_PLUGIN@" page "${page}")
endforeach()

foreach(dir ${BUILD_DIR} ${SOURCE_DIR})
  file(REAL_PATH ${dir} dir_real)
  foreach(d ${dir} ${dir_real})
    string(REPLACE "-" "\\-" d_roff "${d}")
    string(FIND "${page}" "${d}" at)
    string(FIND "${page}" "${d_roff}" at_roff)
    if(NOT at EQUAL -1 OR NOT at_roff EQUAL -1)
      message(FATAL_ERROR "the manual page of ${PROGRAM} names the build machine's ${d}: "
                          "its --help prints a path of the build tree")
    endif()
  endforeach()
endforeach()
file(WRITE ${OUTPUT} "${page}")
