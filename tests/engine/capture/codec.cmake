# Tests of the codec module. Debian's build of the codec library serves them: each test copies it into a folder
# of its own, as the program finds the vendor's file in its codecs folder.
find_package(BZip2 REQUIRED)
pkg_get_variable(CODEC_TEST_OPENH264_LIBDIR openh264 libdir)
file(REAL_PATH ${CODEC_TEST_OPENH264_LIBDIR}/libopenh264.so CODEC_TEST_OPENH264_SO)
pkg_check_modules(CODEC_TEST_OPENH264 REQUIRED openh264)

pontra_test(codec_unit_test LABEL unit
  SOURCES h264lib_state_test.cpp encoder_test.cpp encoder_probe_test.cpp openh264_decoder_test.cpp
  LIBS pontra_engine_codec BZip2::BZip2
  # The codec library leaves an allocation behind when a copy of it is unloaded and another loaded in one process.
  APART SystemEncoder)
pontra_test(codec_download_test LABEL net
  SOURCES h264lib_download_test.cpp
  LIBS pontra_engine_codec pontra_test_https_server BZip2::BZip2)
foreach(t codec_unit_test codec_download_test)
  target_compile_definitions(${t} PRIVATE PONTRA_TEST_OPENH264_SO="${CODEC_TEST_OPENH264_SO}")
  target_include_directories(${t} SYSTEM PRIVATE ${CODEC_TEST_OPENH264_INCLUDE_DIRS})
endforeach()
