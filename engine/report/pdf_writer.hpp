#pragma once

// The PDF writer: fonts from bytes, PNG and JPEG pictures, A4 pages drawn from their operations with shaped text
// and embedded font subsets, and the finished file in memory. The only part of the report that knows the drawing,
// font and shaping libraries.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report/layout.hpp"
#include "engine/util/result.hpp"

namespace pontra::report {

// Pictures larger than this in either side, or with more pixels in all, are refused before any decoding.
inline constexpr int kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;

// Whether the bytes open as a font (face 0).
bool pdf_font_usable(std::string_view bytes);

// Decoded pictures; failures carry the decoder's message. JPEG files are embedded unchanged.
Result<ReportImage> pdf_decode_png(std::span<const std::uint8_t> bytes);
Result<ReportImage> pdf_decode_jpeg(std::span<const std::uint8_t> bytes);

struct PdfInfo {
  std::string title;  // left out when empty
  std::string creator;
  std::string lang;
};

// The whole document: every page A4 with its operations drawn in order. Fails with the writer's message.
Result<std::string> pdf_write(const PdfInfo& info, const ReportFonts& fonts, const std::vector<Page>& pages,
                              const std::vector<ReportImage>& images);

}  // namespace pontra::report
