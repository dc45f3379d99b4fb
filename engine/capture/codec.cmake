# The H.264 encoder and decoder over the run-time loaded codec library: the library's state, opening, loading and download,
# the encoder interface and its probing. The library is never linked: only its headers are used, for the layout
# of the builds Debian ships.
find_package(BZip2 REQUIRED)
pkg_check_modules(CODEC_OPENH264_HEADERS REQUIRED openh264)
pontra_engine_module(codec
  SOURCES
    openh264_lib.cpp
    h264lib_download.cpp
    openh264_codec.cpp
    openh264_decoder.cpp
    encoder.cpp
    encoder_probe.cpp
  DEPS pontra_engine_capture pontra_engine_net pontra_engine_util pontra_engine_log
  PRIVATE_DEPS BZip2::BZip2 ${CMAKE_DL_LIBS})
target_include_directories(pontra_engine_codec SYSTEM PRIVATE ${CODEC_OPENH264_HEADERS_INCLUDE_DIRS})
