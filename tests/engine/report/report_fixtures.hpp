#pragma once

// Pictures and fonts for the report tests, made here: PNG through cairo, JPEG through libjpeg.

#include <cstdint>
#include <string>

#include "engine/report/layout.hpp"
#include "support/temp_dir.hpp"

namespace pontra::report::test {

// A w × h picture with a light background and a dark diagonal band, as file bytes.
std::string png_file(int w, int h);
std::string jpeg_file(int w, int h);
// Base64 with padding, as the pages send pictures.
std::string base64(const std::string& bytes);

inline constexpr const char* kDejaVuRegular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// The system's DejaVu pair (fails the test when missing).
ReportFonts dejavu();
using pontra::test::slurp;

}  // namespace pontra::report::test
