pontra_test(pontra_util_process_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/child_process_test.cpp
  LIBS pontra_engine_util)
