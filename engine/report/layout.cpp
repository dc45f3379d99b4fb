// Page operations, fonts, measuring, wrapping and the text blocks of the report.

#include "engine/report/layout.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>

#include "engine/report/pdf_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::report {
namespace {

// Big-endian reads that give 0 outside the file, so a damaged table reads as "no glyph" instead of out of bounds.
struct Bytes {
  std::string_view b;
  bool has(std::size_t off, std::size_t n) const { return off <= b.size() && n <= b.size() - off; }
  std::uint16_t u16(std::size_t off) const {
    if (!has(off, 2)) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[off]) << 8) | static_cast<std::uint8_t>(b[off + 1]));
  }
  std::uint32_t u32(std::size_t off) const { return (std::uint32_t{u16(off)} << 16) | u16(off + 2); }
};

struct TableRef {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool found = false;
};

TableRef find_table(const Bytes& f, std::size_t dir, std::string_view tag) {
  const std::uint16_t count = f.u16(dir + 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rec = dir + 12 + i * 16;
    if (!f.has(rec, 16)) break;
    if (f.b.substr(rec, 4) != tag) continue;
    const std::size_t off = f.u32(rec + 8), len = f.u32(rec + 12);
    if (!f.has(off, len)) return {};
    return {off, len, true};
  }
  return {};
}

// The glyph of `c` in the subtable at `sub`, 0 when it has none.
std::uint32_t cmap_glyph(const Bytes& f, std::size_t sub, char32_t c) {
  switch (f.u16(sub)) {
    case 0:
      return c < 256 && f.has(sub + 6 + c, 1) ? static_cast<std::uint8_t>(f.b[sub + 6 + c]) : 0;
    case 4: {
      if (c > 0xFFFF) return 0;
      const std::size_t seg2 = f.u16(sub + 6);
      const std::size_t ends = sub + 14, starts = ends + seg2 + 2, deltas = starts + seg2, ranges = deltas + seg2;
      for (std::size_t i = 0; i < seg2; i += 2) {
        const std::uint16_t end = f.u16(ends + i);
        if (c > end) continue;
        const std::uint16_t start = f.u16(starts + i);
        if (c < start) return 0;
        const std::uint16_t delta = f.u16(deltas + i), range = f.u16(ranges + i);
        if (range == 0) return static_cast<std::uint16_t>(c + delta);
        const std::uint16_t g = f.u16(ranges + i + range + 2 * (c - start));
        return g == 0 ? 0 : static_cast<std::uint16_t>(g + delta);
      }
      return 0;
    }
    case 12: {
      const std::uint32_t groups = f.u32(sub + 12);
      for (std::size_t i = 0; i < groups && f.has(sub + 16 + i * 12, 12); ++i) {
        const std::size_t g = sub + 16 + i * 12;
        const std::uint32_t first = f.u32(g), last = f.u32(g + 4);
        if (c >= first && c <= last) return f.u32(g + 8) + (c - first);
      }
      return 0;
    }
    default:
      return 0;
  }
}

double advance_units(const FontMetrics& m, char32_t c) {
  const Bytes f{*m.bytes};
  const double half = std::floor(m.units_per_em / 2.0);
  for (std::size_t sub : m.cmaps) {
    const std::uint32_t g = cmap_glyph(f, sub, c);
    if (g == 0) continue;
    if (g >= m.glyph_count || m.advances.empty()) return half;
    return m.advances[std::min<std::size_t>(g, m.advances.size() - 1)];
  }
  return half;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

struct Candidate {
  std::string_view regular, bold;
  bool ja_only;
};

constexpr std::array<Candidate, 6> kCandidates{{
    {"/System/Library/Fonts/ヒラギノ角ゴシック W3.ttc", "/System/Library/Fonts/ヒラギノ角ゴシック W6.ttc", true},
    {"C:\\Windows\\Fonts\\YuGothR.ttc", "C:\\Windows\\Fonts\\YuGothB.ttc", true},
    {"C:\\Windows\\Fonts\\msgothic.ttc", "C:\\Windows\\Fonts\\msgothic.ttc", true},
    {"/System/Library/Fonts/Supplemental/Arial.ttf", "/System/Library/Fonts/Supplemental/Arial Bold.ttf", false},
    {"C:\\Windows\\Fonts\\arial.ttf", "C:\\Windows\\Fonts\\arialbd.ttf", false},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", false},
}};

const std::shared_ptr<const FontMetrics>& metrics_of(const ReportFonts& fonts, bool bold) {
  return bold ? fonts.bold_metrics : fonts.regular_metrics;
}

}  // namespace

std::optional<FontMetrics> read_font_metrics(std::shared_ptr<const std::string> bytes) {
  if (!bytes) return std::nullopt;
  const Bytes f{*bytes};
  std::size_t dir = 0;
  if (f.b.substr(0, 4) == "ttcf") dir = f.u32(12);
  if (!f.has(dir, 12)) return std::nullopt;
  const TableRef head = find_table(f, dir, "head");
  if (!head.found || head.length < 54) return std::nullopt;
  FontMetrics m;
  m.units_per_em = f.u16(head.offset + 18);
  if (m.units_per_em == 0) return std::nullopt;
  if (const TableRef maxp = find_table(f, dir, "maxp"); maxp.found && maxp.length >= 6) {
    m.glyph_count = f.u16(maxp.offset + 4);
  }
  const TableRef hhea = find_table(f, dir, "hhea"), hmtx = find_table(f, dir, "hmtx");
  if (hhea.found && hhea.length >= 36 && hmtx.found) {
    const std::size_t n = std::min<std::size_t>(f.u16(hhea.offset + 34), hmtx.length / 4);
    m.advances.reserve(n);
    for (std::size_t i = 0; i < n; ++i) m.advances.push_back(f.u16(hmtx.offset + i * 4));
  }
  if (const TableRef cmap = find_table(f, dir, "cmap"); cmap.found) {
    const std::uint16_t count = f.u16(cmap.offset + 2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t rec = cmap.offset + 4 + i * 8;
      if (rec + 8 > cmap.offset + cmap.length) break;
      const std::uint16_t platform = f.u16(rec), encoding = f.u16(rec + 2);
      if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
        m.cmaps.push_back(cmap.offset + f.u32(rec + 4));
      }
    }
  }
  m.bytes = std::move(bytes);
  return m;
}

Result<ReportFonts> load_report_fonts(std::string_view lang, std::string_view root) {
  for (const Candidate& c : kCandidates) {
    if (c.ja_only && lang != "ja") continue;
    auto regular = read_file(std::string(root) + std::string(c.regular));
    if (!regular) continue;
    auto bold = read_file(std::string(root) + std::string(c.bold));
    if (!bold) continue;
    if (!pdf_font_usable(*regular) || !pdf_font_usable(*bold)) continue;
    ReportFonts fonts;
    fonts.regular = std::make_shared<const std::string>(std::move(*regular));
    fonts.bold = std::make_shared<const std::string>(std::move(*bold));
    if (auto m = read_font_metrics(fonts.regular)) fonts.regular_metrics = std::make_shared<const FontMetrics>(*m);
    if (auto m = read_font_metrics(fonts.bold)) fonts.bold_metrics = std::make_shared<const FontMetrics>(*m);
    return fonts;
  }
  return fail("font");
}

double measure_text(const ReportFonts& fonts, bool bold, std::string_view text, double size) {
  const auto& m = metrics_of(fonts, bold);
  if (!m) return size * static_cast<double>(util::char_count(text)) * 0.5;
  double units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += advance_units(*m, util::utf8_next(text, pos));
  return size * units / m->units_per_em;
}

namespace {

// Where a word too wide for its line may break, tried in this order: after a path's separators, then after a
// hyphen, an underscore or a dot; what is still too wide is cut between characters.
constexpr std::string_view kBreakAfter[] = {"/\\", "-_."};

std::size_t char_count(std::string_view t) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < t.size(); ++n) util::utf8_next(t, p);
  return n;
}

// Lays `word` out into `out` from the line in `buffer`: its pieces (after the separators of `level`) are packed
// into lines whole; a piece wider than a line starts a line of its own and is broken by the next level. Between
// characters, a piece is cut before the character that makes it too wide (a single character wider than the line
// stays alone on it). What is left in `buffer` is the line being filled.
template <typename Fits>
void pack_word(std::string_view word, std::size_t level, const Fits& fits, std::vector<std::string>& out,
               std::string& buffer) {
  if (level < std::size(kBreakAfter)) {
    for (std::size_t piece = 0; piece < word.size();) {
      std::size_t end = word.find_first_of(kBreakAfter[level], piece);
      end = end == std::string_view::npos ? word.size() : end + 1;
      const std::string_view part = word.substr(piece, end - piece);
      piece = end;
      if (std::string joined = buffer + std::string(part); fits(joined)) {
        buffer = std::move(joined);
        continue;
      }
      if (!buffer.empty()) out.push_back(std::exchange(buffer, {}));
      if (fits(part)) {
        buffer = std::string(part);
      } else {
        pack_word(part, level + 1, fits, out, buffer);
      }
    }
    return;
  }
  std::size_t chars = char_count(buffer);
  for (std::size_t p = 0; p < word.size();) {
    const std::size_t start = p;
    util::utf8_next(word, p);
    buffer.append(word.substr(start, p - start));
    ++chars;
    if (chars >= 2 && !fits(buffer)) {
      const std::size_t last = p - start;
      out.push_back(buffer.substr(0, buffer.size() - last));
      buffer.erase(0, buffer.size() - last);
      chars = 1;
    }
  }
}

}  // namespace

std::vector<std::string> wrap_lines(const ReportFonts& fonts, bool bold, std::string_view text, double size,
                                    double max_width) {
  std::vector<std::string> out;
  auto fits = [&](std::string_view s) { return measure_text(fonts, bold, s, size) <= max_width; };
  std::size_t para_start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', para_start);
    const std::string_view para = text.substr(para_start, lf == std::string_view::npos ? text.npos : lf - para_start);
    std::string line;
    // Words are the runs between White_Space characters.
    std::size_t pos = 0;
    while (pos < para.size()) {
      std::size_t word_start = pos;
      while (pos < para.size()) {
        std::size_t next = pos;
        if (!util::is_unicode_space(util::utf8_next(para, next))) break;
        pos = next;
      }
      word_start = pos;
      while (pos < para.size()) {
        std::size_t next = pos;
        if (util::is_unicode_space(util::utf8_next(para, next))) break;
        pos = next;
      }
      if (pos == word_start) break;
      const std::string_view word = para.substr(word_start, pos - word_start);
      std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
      if (fits(candidate)) {
        line = std::move(candidate);
        continue;
      }
      if (!line.empty()) out.push_back(std::exchange(line, {}));
      std::string buffer;
      pack_word(word, 0, fits, out, buffer);
      line = std::move(buffer);
    }
    out.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    para_start = lf + 1;
  }
  return out;
}

void report_push_op(ReportLayout& layout, PageOp op) { layout.pages.back().push_back(std::move(op)); }

void report_new_page(ReportLayout& layout) {
  layout.pages.emplace_back();
  layout.y = kTop;
}

void report_break_for(ReportLayout& layout, double height) {
  if (layout.y > kTop && layout.y + height > kBottom) report_new_page(layout);
}

void report_paragraph(ReportLayout& layout, bool bold, std::string_view text, double width, double size) {
  const double step = 1.35 * size;
  for (std::string& line : wrap_lines(layout.fonts, bold, text, size, width)) {
    report_break_for(layout, step);
    layout.y += step;
    if (!line.empty()) {
      report_push_op(layout, TextOp{std::move(line), kLeft, layout.y - 0.3 * size, size, bold, kInk});
    }
  }
}

void report_heading(ReportLayout& layout, std::string_view text, double keep) {
  report_break_for(layout, keep + 40);
  layout.y += 30.342522;
  if (!text.empty()) report_push_op(layout, TextOp{std::string(text), kLeft, layout.y, 10.5, true, kInk});
  layout.y += 5;
  report_push_op(layout, ShapeOp{.stroke = true,
                                 .stroke_grey = kRule,
                                 .stroke_width = 0.75,
                                 .x = kLeft,
                                 .y = layout.y,
                                 .width = kContentWidth});
  layout.y += 4;
}

double report_kv_block(ReportLayout& layout, const std::vector<KvRow>& rows, double x, double width, double y) {
  constexpr double kKeyWidth = 79.370094, kValueX = 85.03938, kSize = 9.5;
  for (const KvRow& row : rows) {
    const std::vector<std::string> values =
        wrap_lines(layout.fonts, false, row.value.empty() ? "-" : row.value, kSize, width - kValueX);
    std::vector<std::string> keys;
    if (row.key && !row.key->empty()) keys = wrap_lines(layout.fonts, false, *row.key, kSize, kKeyWidth);
    for (std::size_t k = 0; k < std::max(values.size(), keys.size()); ++k) {
      y += 12.825;
      if (k < keys.size() && !keys[k].empty()) report_push_op(layout, TextOp{keys[k], x, y, kSize, false, kSecondary});
      if (k < values.size() && !values[k].empty()) {
        report_push_op(layout, TextOp{values[k], x + kValueX, y, kSize, false, kInk});
      }
    }
  }
  return y;
}

}  // namespace pontra::report
