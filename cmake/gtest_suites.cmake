# Read by CTest through a test executable's include file (see pontra_test in tests/CMakeLists.txt): adds one test
# per GoogleTest suite of the executable, which runs the suite's cases in one process. The executable is asked for
# its cases when it (or this file) is newer than the list kept beside it, so the list follows every build.
#
# Set by the include file: suites_exe, suites_list, suites_target, suites_label, suites_timeout, suites_env,
# suites_dir, suites_apart (suites whose cases run one process each), suites_serial (suites that run alone).

if(NOT EXISTS "${suites_exe}")
  add_test("${suites_target}_NOT_BUILT" "${suites_exe}")
  return()
endif()

if(NOT EXISTS "${suites_list}" OR "${suites_exe}" IS_NEWER_THAN "${suites_list}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${suites_list}")
  execute_process(COMMAND "${suites_exe}" --gtest_list_tests
    WORKING_DIRECTORY "${suites_dir}"
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE listed
    TIMEOUT 60)
  if(NOT listed EQUAL 0)
    add_test("${suites_target}_LIST_FAILED" "${suites_exe}" --gtest_list_tests)
    return()
  endif()
  # A suite line starts at the first column and ends with a dot (a comment may follow); its cases are indented (a
  # parameterised case is followed by a comment). The list keeps a line per suite: its name, then its cases.
  string(REPLACE "\n" ";" lines "${listing}")
  set(text "")
  set(current "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      if(current)
        string(APPEND text "${current}\n")
      endif()
      set(current "${CMAKE_MATCH_1}")
    elseif(current AND line MATCHES "^  ([^ ]+)")
      string(APPEND current " ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(current)
    string(APPEND text "${current}\n")
  endif()
  file(WRITE "${suites_list}" "${text}")
endif()

function(suites_add name filter limit)
  add_test("${name}" "${suites_exe}" "--gtest_filter=${filter}" --gtest_also_run_disabled_tests)
  set_tests_properties("${name}" PROPERTIES
    LABELS "${suites_label}"
    TIMEOUT ${limit}
    WORKING_DIRECTORY "${suites_dir}")
  if(suites_env)
    set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${suites_env}")
  endif()
  # An end-to-end suite runs two instances of the program with their web processes: it counts as two processors, so
  # a parallel run does not start more of them than the machine can carry in their time limits.
  if(suites_label STREQUAL "e2e")
    set_tests_properties("${name}" PROPERTIES PROCESSORS 2)
  endif()
  string(REGEX REPLACE "\\..*$" "" suite_of "${name}")
  list(FIND suites_serial "${suite_of}" serial)
  if(NOT serial EQUAL -1)
    set_tests_properties("${name}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

file(STRINGS "${suites_list}" entries)
foreach(entry IN LISTS entries)
  string(REPLACE " " ";" fields "${entry}")
  list(POP_FRONT fields suite)
  list(FIND suites_apart "${suite}" apart)
  if(NOT apart EQUAL -1)
    foreach(case IN LISTS fields)
      suites_add("${suite}.${case}" "${suite}.${case}" ${suites_timeout})
    endforeach()
    continue()
  endif()
  # Each case keeps its own limit; a suite's is their sum, at most half an hour.
  list(LENGTH fields count)
  math(EXPR limit "${suites_timeout} * ${count}")
  if(limit GREATER 1800)
    set(limit 1800)
  endif()
  suites_add("${suite}" "${suite}.*" ${limit})
endforeach()
