pontra_test(pontra_util_fs_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fs_test.cpp
  LIBS pontra_engine_util)
