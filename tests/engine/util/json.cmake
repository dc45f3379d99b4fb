pontra_test(pontra_util_json_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_parse_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/json_record_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/json_writer_test.cpp
  LIBS pontra_engine_util)
