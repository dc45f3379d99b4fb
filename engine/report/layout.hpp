#pragma once

// The report's page model: every page is a list of drawing operations laid out before any PDF exists, a cursor
// moving down the page, the two fonts all text uses, text measured from the fonts' own tables and wrapped into
// lines, and the paragraph, heading and key/value primitives.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::report {

// The A4 page frame in points, y downward from the top edge.
inline constexpr double kPageWidth = 595.28;
inline constexpr double kPageHeight = 841.89;
inline constexpr double kLeft = 51.02363;
inline constexpr double kRight = 544.2564;
inline constexpr double kContentWidth = 493.2328;
inline constexpr double kTop = 45.354336;
inline constexpr double kBottom = 785.1971;
inline constexpr double kFooterBaseline = 813.5436;

// Grey levels (red = green = blue).
inline constexpr std::uint8_t kInk = 28;
inline constexpr std::uint8_t kSecondary = 95;
inline constexpr std::uint8_t kRule = 200;
inline constexpr std::uint8_t kBand = 240;
inline constexpr std::uint8_t kWhite = 255;

struct TextOp {
  std::string text;
  double x = 0, y = 0;  // left end of the baseline
  double size = 0;
  bool bold = false;
  std::uint8_t grey = kInk;
  bool operator==(const TextOp&) const = default;
};

// A rectangle, or a horizontal line of `width` when `height` is 0.
struct ShapeOp {
  bool stroke = false;
  std::uint8_t stroke_grey = 0;
  double stroke_width = 0;
  bool dashed = false;
  double dash_on = 0, dash_off = 0;
  double x = 0, y = 0, width = 0, height = 0;
  bool fill = false;
  std::uint8_t fill_grey = 0;
  bool operator==(const ShapeOp&) const = default;
};

struct TickOp {
  double x = 0, y = 0;  // top-left of its box
  double size = 0;
  std::uint8_t grey = kInk;
  bool operator==(const TickOp&) const = default;
};

struct ImageOp {
  std::size_t image = 0;  // position in the layout's image list
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ImageOp&) const = default;
};

using PageOp = std::variant<TextOp, ShapeOp, TickOp, ImageOp>;
using Page = std::vector<PageOp>;

// The advance widths of one font, read from its character map and horizontal metrics.
struct FontMetrics {
  std::uint16_t units_per_em = 0;
  std::uint16_t glyph_count = 0;
  std::vector<std::uint16_t> advances;       // empty when the face has no horizontal metrics
  std::vector<std::size_t> cmaps;            // offsets of the Unicode subtables, in table order
  std::shared_ptr<const std::string> bytes;  // the font file
};

// The regular and the bold font of a report: the file bytes (face 0) and, when readable, their metrics.
struct ReportFonts {
  std::shared_ptr<const std::string> regular, bold;
  std::shared_ptr<const FontMetrics> regular_metrics, bold_metrics;
};

// A decoded picture of the PDF writer with its pixel size.
struct ReportImage {
  int width = 0;
  int height = 0;
  std::shared_ptr<void> handle;
};

struct ReportLayout {
  ReportFonts fonts;
  std::vector<Page> pages{Page{}};
  double y = kTop;
  std::vector<ReportImage> images;
};

// One row of a key/value block: the key (none or empty shows only the value) and the value ("-" when empty).
struct KvRow {
  std::optional<std::string> key;
  std::string value;
};

// Metrics of a font file read as an OpenType/TrueType face (face 0 of a collection); none when unreadable.
std::optional<FontMetrics> read_font_metrics(std::shared_ptr<const std::string> bytes);

// The first candidate pair whose two files read and are accepted as fonts; the first three pairs only for "ja".
// `root` is put before every candidate path (empty for the system's own files). Fails with "font".
Result<ReportFonts> load_report_fonts(std::string_view lang, std::string_view root = {});

double measure_text(const ReportFonts& fonts, bool bold, std::string_view text, double size);
std::vector<std::string> wrap_lines(const ReportFonts& fonts, bool bold, std::string_view text, double size,
                                    double max_width);

void report_push_op(ReportLayout& layout, PageOp op);
void report_new_page(ReportLayout& layout);
// Moves to a new page first when the cursor is below the top and `height` does not fit above the bottom limit.
void report_break_for(ReportLayout& layout, double height);
void report_paragraph(ReportLayout& layout, bool bold, std::string_view text, double width, double size);
void report_heading(ReportLayout& layout, std::string_view text, double keep);
double report_kv_block(ReportLayout& layout, const std::vector<KvRow>& rows, double x, double width, double y);

}  // namespace pontra::report
