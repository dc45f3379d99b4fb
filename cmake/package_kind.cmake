# Writes the package kind into a finished executable: the marker's prefix followed by "---" is found in the file and
# the dashes become the kind code (DEB, RPM or APP), which the updater reads to choose how it installs a release.
#
#   cmake -DFILE=<executable> -DCODE=<code> -P cmake/package_kind.cmake
#
# CPack runs this file too, after it has staged the installed files and before it builds the package from them
# (CPACK_PRE_BUILD_SCRIPTS): there the file is the staged program and the code follows the generator.

if(NOT FILE AND CPACK_TEMPORARY_INSTALL_DIRECTORY)
  if(CPACK_GENERATOR STREQUAL "DEB")
    set(CODE DEB)
  elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CODE RPM)
  else()
    message(STATUS "package kind: no code for the ${CPACK_GENERATOR} generator; the program says unknown")
    return()
  endif()
  file(GLOB_RECURSE FILE LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/pontra")
endif()
if(NOT CODE MATCHES "^(DEB|RPM|APP)$")
  message(FATAL_ERROR "package kind: CODE must be DEB, RPM or APP, not '${CODE}'")
endif()
list(LENGTH FILE files)
if(NOT files EQUAL 1 OR NOT EXISTS "${FILE}")
  message(FATAL_ERROR "package kind: one program file expected, found '${FILE}'")
endif()

set(marker "PONTRA-PACKAGE-KIND-MRK=---")
execute_process(COMMAND grep -obUa -- "${marker}" "${FILE}" OUTPUT_VARIABLE found RESULT_VARIABLE status)
string(REGEX MATCHALL "[0-9]+:" offsets "${found}")
list(LENGTH offsets count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "package kind: ${FILE} holds ${count} unmarked markers, not one")
endif()
string(REPLACE ":" "" offset "${offsets}")
math(EXPR offset "${offset} + 24")
string(RANDOM LENGTH 8 nonce)
set(code_file "${FILE}.kind-${nonce}")
file(WRITE "${code_file}" "${CODE}")
execute_process(COMMAND dd "if=${code_file}" "of=${FILE}" bs=1 "seek=${offset}" count=3 conv=notrunc status=none
  RESULT_VARIABLE status)
file(REMOVE "${code_file}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "package kind: writing ${CODE} into ${FILE} failed")
endif()
message(STATUS "package kind: ${FILE} marked ${CODE}")
