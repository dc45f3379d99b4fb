# CPack runs this after it has staged the installed files and before it builds the package: the staged program is
# stripped, and what it held for debuggers goes to <package file name>.debug beside the package, named in the
# program's debug link (gdb also finds it by the build ID when it is put in /usr/lib/debug/.build-id/).

file(GLOB_RECURSE program LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/pontra")
list(LENGTH program count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "package strip: one staged program expected, found '${program}'")
endif()
set(debug_file "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.debug")
file(REMOVE "${debug_file}")
execute_process(COMMAND "${CPACK_PONTRA_OBJCOPY}" --only-keep-debug "${program}" "${debug_file}"
  RESULT_VARIABLE status)
if(status EQUAL 0)
  execute_process(COMMAND "${CPACK_PONTRA_OBJCOPY}" --strip-all --remove-section=.comment
    "--add-gnu-debuglink=${debug_file}" "${program}" RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "package strip: objcopy failed on ${program}")
endif()
message(STATUS "package strip: ${program} stripped, its symbols in ${debug_file}")
