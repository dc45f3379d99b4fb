# Tests of the codec module. Debian's build of the codec library serves them: each test copies it into a folder
# of its own, as the program finds the vendor's file in its codecs folder.
find_package(BZip2 REQUIRED)
pkg_get_variable(CODEC_TEST_OPENH264_LIBDIR openh264 libdir)
file(REAL_PATH ${CODEC_TEST_OPENH264_LIBDIR}/libopenh264.so CODEC_TEST_OPENH264_SO)
pkg_check_modules(CODEC_TEST_OPENH264 REQUIRED openh264)

# Stand-ins that speak the library's 2.6 interface, reporting 2.6.0 and 3.0.0.
foreach(v 26 30)
  add_library(codec_fake_openh264_${v} MODULE fake_openh264.cpp)
  string(SUBSTRING ${v} 0 1 major)
  string(SUBSTRING ${v} 1 1 minor)
  target_compile_definitions(codec_fake_openh264_${v} PRIVATE FAKE_VERSION_MAJOR=${major} FAKE_VERSION_MINOR=${minor})
endforeach()
pontra_test(codec_unit_test LABEL unit
  SOURCES h264lib_state_test.cpp encoder_test.cpp encoder_probe_test.cpp openh264_decoder_test.cpp
    openh264_generations_test.cpp
  LIBS pontra_engine_codec BZip2::BZip2
  # The codec library leaves an allocation behind when a copy of it is unloaded and another loaded in one process.
  APART SystemEncoder)
target_compile_definitions(codec_unit_test PRIVATE
  PONTRA_TEST_FAKE_OPENH264_26="$<TARGET_FILE:codec_fake_openh264_26>"
  PONTRA_TEST_FAKE_OPENH264_30="$<TARGET_FILE:codec_fake_openh264_30>")
add_dependencies(codec_unit_test codec_fake_openh264_26 codec_fake_openh264_30)
pontra_test(codec_download_test LABEL net
  SOURCES h264lib_download_test.cpp
  LIBS pontra_engine_codec pontra_test_https_server BZip2::BZip2)
foreach(t codec_unit_test codec_download_test)
  target_compile_definitions(${t} PRIVATE PONTRA_TEST_OPENH264_SO="${CODEC_TEST_OPENH264_SO}")
  target_include_directories(${t} SYSTEM PRIVATE ${CODEC_TEST_OPENH264_INCLUDE_DIRS})
endforeach()
