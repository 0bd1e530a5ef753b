# Fails when a header that crosses the plug-in boundary declares or uses a
# type whose size follows the C library's time size: time_t, timeval,
# timespec (and the timer records built from them). The armhf build uses
# 64-bit time (-D_TIME_BITS=64) while a host built without it has a 32-bit
# time_t, so such a type in a framework header would give host and plug-in
# two layouts of one class.
#
#   cmake -DHEADERS="a.h;b.h" -P framework_time_types.cmake
#
# Comments, string and character literals are blanked first (line numbers
# kept), so a comment may name the types.
if(NOT HEADERS)
  message(FATAL_ERROR "framework_time_types: no HEADERS given")
endif()

set(time_types "time_t|time64_t|timeval|timespec|itimerspec|itimerval")
set(found 0)
foreach(header ${HEADERS})
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "framework_time_types: ${header} does not exist")
  endif()
  file(READ "${header}" text)
  # List separators and brackets would split or join lines below; neither
  # is part of a type name.
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" " " text "${text}")
  string(REPLACE "]" " " text "${text}")
  string(REPLACE "\\\"" "  " text "${text}")
  string(REPLACE "\\'" "  " text "${text}")

  # Blank comments and literals front to back: whichever opens first wins.
  set(code "")
  while(NOT text STREQUAL "")
    string(REGEX MATCH "(//|/\\*|\"|')" opener "${text}")
    if(opener STREQUAL "")
      string(APPEND code "${text}")
      break()
    endif()
    string(FIND "${text}" "${opener}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(APPEND code "${before}")
    string(LENGTH "${opener}" open_len)
    math(EXPR body_at "${at} + ${open_len}")
    string(SUBSTRING "${text}" ${body_at} -1 text)
    if(opener STREQUAL "//")
      set(closer "\n")
    elseif(opener STREQUAL "/*")
      set(closer "*/")
    else()
      set(closer "${opener}")
    endif()
    string(FIND "${text}" "${closer}" end)
    if(end EQUAL -1)
      set(end 0)
      string(LENGTH "${text}" end)
    endif()
    string(SUBSTRING "${text}" 0 ${end} body)
    # Keep the newlines of what is blanked, so line numbers stay right.
    string(REGEX REPLACE "[^\n]" "" body "${body}")
    string(APPEND code " ${body} ")
    string(LENGTH "${closer}" close_len)
    if(closer STREQUAL "\n")
      set(close_len 0)
    endif()
    math(EXPR rest_at "${end} + ${close_len}")
    string(SUBSTRING "${text}" ${rest_at} -1 text)
  endwhile()

  string(REPLACE "\n" ";" lines "${code}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "(^|[^A-Za-z0-9_])(__)?(${time_types})([^A-Za-z0-9_]|$)")
      message(NOTICE "${header}:${number}: ${CMAKE_MATCH_3} crosses the plug-in boundary:${line}")
      set(found 1)
    endif()
  endforeach()
endforeach()

list(LENGTH HEADERS count)
if(found)
  message(FATAL_ERROR "a framework header carries a type of the C library's time size")
endif()
message(STATUS "${count} framework headers, none carries time_t, timeval or timespec:")
foreach(header ${HEADERS})
  message(STATUS "  ${header}")
endforeach()
