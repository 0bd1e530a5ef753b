# Builds the Debian packages of a build folder into a folder of their own and
# checks that each lists the files it must hold, for the right architecture.
#
#   cmake -DBUILD_DIR=<build> -P cmake/check-packages.cmake
#
# The list of expected files is written at configure time by install.cmake
# (<build>/zqn-package-files.txt, one "package|architecture|path|elf" a line,
# elf being the ELF machine readelf must report for that file, or "-"), so it
# follows the targets the tree has. Exits non-zero with a message naming the
# package and the file on the first mismatch.

cmake_minimum_required(VERSION 3.16)

if(NOT BUILD_DIR)
  message(FATAL_ERROR "check-packages: give -DBUILD_DIR=<build folder>")
endif()
get_filename_component(BUILD_DIR ${BUILD_DIR} ABSOLUTE)
set(manifest ${BUILD_DIR}/zqn-package-files.txt)
if(NOT EXISTS ${manifest})
  message(FATAL_ERROR "check-packages: ${manifest} missing: configure ${BUILD_DIR} first")
endif()
if(NOT READELF)
  set(READELF readelf)
endif()
set(out ${BUILD_DIR}/packages)

get_filename_component(cmake_bin_dir ${CMAKE_COMMAND} DIRECTORY)
find_program(CPACK_PROGRAM cpack HINTS ${cmake_bin_dir} NO_DEFAULT_PATH)
find_program(CPACK_PROGRAM cpack)
find_program(DPKG_DEB dpkg-deb)
if(NOT CPACK_PROGRAM OR NOT DPKG_DEB)
  message(FATAL_ERROR "check-packages: cpack or dpkg-deb not found")
endif()

file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
execute_process(COMMAND ${CPACK_PROGRAM} -B ${out} --config ${BUILD_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-packages: cpack failed (${rc}):\n${log}")
endif()

file(STRINGS ${manifest} lines)
set(checked_packages "")
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 pkg)
  list(GET fields 1 arch)
  list(GET fields 2 path)
  list(GET fields 3 elf)

  file(GLOB deb ${out}/${pkg}_*_${arch}.deb)
  list(LENGTH deb ndeb)
  if(NOT ndeb EQUAL 1)
    message(FATAL_ERROR "check-packages: expected one ${pkg}_*_${arch}.deb in ${out}, found ${ndeb}")
  endif()

  if(NOT pkg IN_LIST checked_packages)
    list(APPEND checked_packages ${pkg})
    execute_process(COMMAND ${DPKG_DEB} -f ${deb} Package Architecture
      RESULT_VARIABLE rc OUTPUT_VARIABLE fields_out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "check-packages: dpkg-deb -f ${deb} failed: ${err}")
    endif()
    if(NOT fields_out MATCHES "Package: ${pkg}\n" OR NOT fields_out MATCHES "Architecture: ${arch}\n")
      message(FATAL_ERROR "check-packages: ${deb} has control fields\n${fields_out}expected Package ${pkg}, Architecture ${arch}")
    endif()
    execute_process(COMMAND ${DPKG_DEB} -c ${deb}
      RESULT_VARIABLE rc OUTPUT_VARIABLE listing_${pkg} ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "check-packages: dpkg-deb -c ${deb} failed: ${err}")
    endif()
    execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${out}/root-${pkg} RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "check-packages: dpkg-deb -x ${deb} failed: ${err}")
    endif()
    message(STATUS "${deb}:\n${listing_${pkg}}")
  endif()

  # dpkg-deb -c prints "mode owner size date time ./usr/...".
  string(FIND "${listing_${pkg}}" " .${path}\n" at)
  if(at EQUAL -1)
    string(FIND "${listing_${pkg}}" " .${path} -> " at)
  endif()
  if(at EQUAL -1)
    message(FATAL_ERROR "check-packages: ${pkg} (${arch}) does not list ${path}")
  endif()

  if(NOT elf STREQUAL "-")
    execute_process(COMMAND ${READELF} -h ${out}/root-${pkg}${path}
      RESULT_VARIABLE rc OUTPUT_VARIABLE header ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "check-packages: ${READELF} -h ${path} from ${pkg} failed: ${err}")
    endif()
    if(NOT header MATCHES "Machine: +${elf}\n")
      string(REGEX MATCH "Machine:[^\n]*" got "${header}")
      message(FATAL_ERROR "check-packages: ${path} in ${pkg} is for '${got}', expected ${elf}")
    endif()
  endif()
endforeach()

list(LENGTH lines nfiles)
message(STATUS "check-packages: ${checked_packages} list all ${nfiles} expected files")
