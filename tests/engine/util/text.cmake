pontra_test(pontra_util_text_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utf8_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/text_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/number_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/siphash_test.cpp
  LIBS pontra_engine_util)
