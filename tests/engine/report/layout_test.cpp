// Layout on the page operations, without a PDF: measuring against DejaVu's own advances, wrapping, page breaks,
// tables and badges, and the composition's geometry.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/report/compose.hpp"
#include "engine/report/tables.hpp"
#include "report_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pontra::report {
namespace {

using test::dejavu;

template <class T>
std::vector<T> ops_of(const Page& page) {
  std::vector<T> out;
  for (const PageOp& op : page) {
    if (const T* t = std::get_if<T>(&op)) out.push_back(*t);
  }
  return out;
}

std::optional<TextOp> text_op(const Page& page, std::string_view text) {
  for (const TextOp& t : ops_of<TextOp>(page)) {
    if (t.text == text) return t;
  }
  return std::nullopt;
}

// The sum of FreeType's unscaled advances, the reference for the measure.
double freetype_width(const char* file, std::u32string_view text, double size) {
  FT_Library lib = nullptr;
  FT_Init_FreeType(&lib);
  FT_Face face = nullptr;
  EXPECT_EQ(FT_New_Face(lib, file, 0, &face), 0);
  double units = 0;
  for (char32_t c : text) {
    FT_Fixed advance = 0;
    FT_Get_Advance(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_SCALE, &advance);
    units += static_cast<double>(advance);
  }
  const double em = face->units_per_EM;
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return size * units / em;
}

TEST(ReportLayout, MeasureEqualsTheFontsAdvances) {
  const ReportFonts fonts = dejavu();
  EXPECT_NEAR(measure_text(fonts, false, "Raport serwisowy", 18),
              freetype_width(test::kDejaVuRegular, U"Raport serwisowy", 18), 1e-9);
  EXPECT_NEAR(measure_text(fonts, true, "Zażółć gęślą, Сервісний звіт №", 9.5),
              freetype_width(test::kDejaVuBold, U"Zażółć gęślą, Сервісний звіт №", 9.5), 1e-9);
  EXPECT_EQ(measure_text(fonts, false, "", 10), 0);
  // A character without a glyph counts half an em (DejaVu's em is 2048 units).
  EXPECT_NEAR(measure_text(fonts, false, "日", 10), 10 * 1024.0 / 2048, 1e-9);
  // Without readable metrics, half the size per character.
  ReportFonts unreadable = fonts;
  unreadable.regular_metrics.reset();
  EXPECT_EQ(measure_text(unreadable, false, "abcż", 10), 20);
}

TEST(ReportLayout, WrapLines) {
  const ReportFonts f = dejavu();
  const double w = measure_text(f, false, "alpha beta", 10);
  struct Case {
    std::string text;
    double width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", 100, {""}},
      {"alpha\n\nbeta", 100, {"alpha", "", "beta"}},
      {"alpha\n", 100, {"alpha", ""}},
      {"  alpha \t\t beta\u00A0\u3000gamma  ", 1000, {"alpha beta gamma"}},
      {"alpha beta gamma", w, {"alpha beta", "gamma"}},
      {"alpha beta gamma", w - 0.01, {"alpha", "beta", "gamma"}},
      // A word too wide for the width is split between characters; the line before it ends at the word before.
      {"ab cdefghij", measure_text(f, false, "cdef", 10), {"ab", "cdef", "ghij"}},
      // A single character wider than the width stays alone on its line.
      {"WWW", 1, {"W", "W", "W"}},
      // A path breaks after its separators, as many folders to a line as fit; a folder name wider than the line is
      // cut between characters like any word.
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", measure_text(f, false, "x86_64-linux-gnu/", 10),
       {"/usr/lib/", "x86_64-linux-gnu/", "libc.so.6"}},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", measure_text(f, false, "/usr/lib/x86_64-linux-gnu/", 10),
       {"/usr/lib/x86_64-linux-gnu/", "libc.so.6"}},
      {"C:\\Program Files\\Pontra\\pontra.exe", measure_text(f, false, "Files\\Pontra\\", 10),
       {"C:\\Program", "Files\\Pontra\\", "pontra.exe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_lines(f, false, c.text, 10, c.width), c.lines) << c.text;
}

TEST(ReportLayout, ParagraphAndHeadingBreakToANewPage) {
  ReportLayout p;
  p.fonts = dejavu();
  p.y = 780;
  report_paragraph(p, false, "one line", kContentWidth, 10);
  ASSERT_EQ(p.pages.size(), 2u);
  EXPECT_TRUE(p.pages[0].empty());
  const auto line = ops_of<TextOp>(p.pages[1]).at(0);
  EXPECT_DOUBLE_EQ(line.y, kTop + 13.5 - 3);
  EXPECT_EQ(line.x, kLeft);

  ReportLayout h;
  h.fonts = dejavu();
  h.y = 700;
  report_heading(h, "Heading", 50);
  ASSERT_EQ(h.pages.size(), 2u);
  EXPECT_NEAR(ops_of<TextOp>(h.pages[1]).at(0).y, 75.69685, 1e-5);
  const auto rule = ops_of<ShapeOp>(h.pages[1]).at(0);
  EXPECT_EQ(rule.stroke_grey, kRule);
  EXPECT_EQ(rule.stroke_width, 0.75);
  EXPECT_EQ(rule.height, 0);
  EXPECT_NEAR(h.y, 75.69685 + 9, 1e-5);

  // At the top of a page nothing breaks, however tall.
  ReportLayout top;
  top.fonts = dejavu();
  report_heading(top, "", 5000);
  EXPECT_EQ(top.pages.size(), 1u);
  EXPECT_TRUE(ops_of<TextOp>(top.pages[0]).empty());
}

TEST(ReportLayout, KeyValueBlock) {
  ReportLayout l;
  l.fonts = dejavu();
  const std::string long_value = "word word word word word word word word word word word word word word word";
  const double end = report_kv_block(l, {{"Key", ""}, {std::nullopt, "value"}, {"K", long_value}}, 100, 235.27782, 10);
  const auto texts = ops_of<TextOp>(l.pages[0]);
  EXPECT_EQ(texts.at(0).text, "Key");
  EXPECT_EQ(texts.at(0).grey, kSecondary);
  EXPECT_EQ(texts.at(1).text, "-");
  EXPECT_DOUBLE_EQ(texts.at(1).x, 100 + 85.03938);
  EXPECT_EQ(texts.at(2).text, "value");
  const std::size_t lines = wrap_lines(l.fonts, false, long_value, 9.5, 235.27782 - 85.03938).size();
  EXPECT_EQ(lines, 3u);
  EXPECT_NEAR(end, 10 + (2 + lines) * 12.825, 1e-9);
  EXPECT_EQ(l.y, kTop);  // the cursor is the caller's
}

TEST(ReportTables, BreaksAndRepeatedHeader) {
  const std::vector<double> widths{100, 100, 293.2328};
  for (const auto& [start, pages] : {std::pair{760.0, 2u}, std::pair{740.0, 1u}}) {
    ReportLayout l;
    l.fonts = dejavu();
    l.y = start;
    report_table(l, widths, {"A", "B", "C"}, {}, false);
    ASSERT_EQ(l.pages.size(), pages) << start;
    const auto band = ops_of<ShapeOp>(l.pages.back()).at(0);
    EXPECT_EQ(band.y, pages == 2 ? kTop : 740.0);
    EXPECT_EQ(band.fill_grey, kBand);
    EXPECT_DOUBLE_EQ(band.height, 8 + 12.15);
  }

  ReportLayout l;
  l.fonts = dejavu();
  std::vector<std::vector<std::string>> rows(40, {"a", "b", "c", "dropped"});
  rows.push_back({"short"});
  report_table(l, widths, {"A", "B", "C"}, rows, false);
  ASSERT_EQ(l.pages.size(), 2u);
  // Each page starts its table with the header band; the last rule of page 1 stays above the bottom.
  for (const Page& page : l.pages) {
    EXPECT_EQ(ops_of<ShapeOp>(page).at(0).fill_grey, kBand);
    EXPECT_TRUE(text_op(page, "A").has_value());
  }
  const auto rules = ops_of<ShapeOp>(l.pages[0]);
  EXPECT_LE(rules.back().y, kBottom);
  EXPECT_EQ(rules.back().stroke_width, 0.5);
  EXPECT_FALSE(text_op(l.pages[0], "dropped").has_value());
  EXPECT_TRUE(text_op(l.pages[1], "short").has_value());
  const std::size_t on_first = ops_of<ShapeOp>(l.pages[0]).size() - 1;
  EXPECT_NEAR(l.y, kTop + 20.15 * (1 + rows.size() - on_first), 1e-6);
}

TEST(ReportTables, VerdictBadges) {
  const VerdictLabels labels{"Fine", "Fine", "Bad"};
  EXPECT_EQ(verdict_kind("Fine", labels), VerdictKind::ok);  // the first match wins
  EXPECT_EQ(verdict_kind("Bad", labels), VerdictKind::critical);
  EXPECT_EQ(verdict_kind("bad", labels), VerdictKind::other);

  ReportLayout l;
  l.fonts = dejavu();
  const std::vector<double> widths{130, 283.23279, 80};
  report_table(l, widths, {"A", "R", "V"},
               {{"a", "r", "Fine"}, {"a", "r", "Bad"}, {"a", "r", "Warn"}, {"a", "r", "???"}}, true,
               {"Fine", "Warn", "Bad"});
  const Page& page = l.pages[0];
  const double c = kLeft + 130 + 283.23279;
  // Boxes in row order: ok solid, critical filled, warning dashed 2.5/1.5, other dotted 0.6/1.4.
  std::vector<ShapeOp> boxes;
  for (const ShapeOp& s : ops_of<ShapeOp>(page)) {
    if (s.height == 14) boxes.push_back(s);
  }
  ASSERT_EQ(boxes.size(), 4u);
  const double top = kTop + 20.15;
  EXPECT_DOUBLE_EQ(boxes[0].x, c + 4);
  EXPECT_DOUBLE_EQ(boxes[0].y, top + 5);
  EXPECT_NEAR(boxes[0].width, 7.2 + 4 + measure_text(l.fonts, true, "Fine", 8) + 10, 1e-9);
  EXPECT_FALSE(boxes[0].dashed);
  EXPECT_FALSE(boxes[0].fill);
  EXPECT_TRUE(boxes[1].fill);
  EXPECT_EQ(boxes[1].fill_grey, kInk);
  EXPECT_TRUE(boxes[2].dashed);
  EXPECT_EQ(boxes[2].dash_on, 2.5);
  EXPECT_EQ(boxes[2].dash_off, 1.5);
  EXPECT_EQ(boxes[3].dash_on, 0.6);
  EXPECT_EQ(boxes[3].dash_off, 1.4);
  for (const ShapeOp& b : boxes) EXPECT_EQ(b.stroke_width, 0.9);

  const auto ticks = ops_of<TickOp>(page);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_DOUBLE_EQ(ticks[0].x, c + 4 + 5);
  EXPECT_DOUBLE_EQ(ticks[0].y, top + 5 + 3);
  EXPECT_EQ(ticks[0].size, 7.2);
  EXPECT_DOUBLE_EQ(text_op(page, "Fine")->x, c + 4 + 5 + 7.2 + 4);
  const auto cross = text_op(page, "×");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->grey, kWhite);
  EXPECT_EQ(text_op(page, "Bad")->grey, kWhite);
  EXPECT_DOUBLE_EQ(text_op(page, "Bad")->y, top + 20.15 + 5 + 10.2);
  EXPECT_TRUE(text_op(page, "!"));
  EXPECT_TRUE(text_op(page, "-"));
  EXPECT_EQ(text_op(page, "???")->grey, kInk);
}

Report with_logo(int w, int h) {
  Report r;
  r.technician.logo = test::base64(test::png_file(w, h));
  return r;
}

TEST(ReportCompose, LogoSizeAndBlockCaptions) {
  for (const auto& [w, h, dw, dh] : {std::tuple{80, 20, 80.0, 20.0}, std::tuple{1000, 100, 180.0, 18.0}}) {
    auto l = compose_report(with_logo(w, h), dejavu());
    ASSERT_TRUE(l) << l.error().message;
    const auto image = ops_of<ImageOp>(l->pages[0]).at(0);
    EXPECT_DOUBLE_EQ(image.width, dw);
    EXPECT_DOUBLE_EQ(image.height, dh);
    EXPECT_EQ(image.x, kLeft);
    EXPECT_EQ(image.y, kTop);
    EXPECT_NEAR(text_op(l->pages[0], "Technician")->y, 107.354336, 1e-6);
    EXPECT_EQ(text_op(l->pages[0], "Client computer")->x, 308.9786);
    EXPECT_NEAR(text_op(l->pages[0], "Service report")->y, 61.35434, 1e-9);
  }
  Report company;
  company.technician.company = "Serwis Kowalski";
  company.number = "";
  auto l = compose_report(company, dejavu());
  ASSERT_TRUE(l);
  EXPECT_EQ(text_op(l->pages[0], "Serwis Kowalski")->size, 14);
  const auto number = text_op(l->pages[0], "No. -   Date -");
  ASSERT_TRUE(number);
  EXPECT_NEAR(number->x + measure_text(l->fonts, false, number->text, 9.5), kRight, 1e-9);
  // The company row is always there, the contact row only with a contact.
  EXPECT_TRUE(text_op(l->pages[0], "-"));
}

TEST(ReportCompose, SectionsAndScreenshots) {
  Section s;
  s.head = {"a"};
  s.rows = {{"1", "2", "3"}, {"4"}};
  s.widths = {2, 0, -1};
  const auto widths = section_widths(s, section_columns(s));
  ASSERT_EQ(widths.size(), 3u);
  EXPECT_NEAR(widths[0], 246.6164, 1e-6);
  EXPECT_NEAR(widths[1], 123.3082, 1e-6);
  EXPECT_NEAR(widths[2], 123.3082, 1e-6);
  EXPECT_EQ(section_head_cells(s, 3), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(section_row_cells(s, 2).at(0), (std::vector<std::string>{"1", "2"}));

  Report r;
  Section skipped;
  skipped.title = "Skipped";
  skipped.head = {"x", "y"};
  Section empty_rows;
  empty_rows.title = "Empty";
  empty_rows.rows = {{}, {}};
  r.sections = {skipped, empty_rows};
  for (int i = 0; i < 3; ++i) {
    r.screenshots.push_back({test::base64(test::jpeg_file(160, 90)), fmt::format("shot {}", i), 0});
  }
  r.screenshots[2].at = 1700000000;
  auto l = compose_report(r, dejavu());
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_FALSE(text_op(l->pages[0], "Skipped"));
  EXPECT_FALSE(text_op(l->pages[0], "Empty"));
  EXPECT_EQ(l->images.size(), 3u);
  std::vector<ImageOp> images;
  for (const Page& p : l->pages) {
    for (const ImageOp& i : ops_of<ImageOp>(p)) images.push_back(i);
  }
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].y, images[1].y);
  EXPECT_DOUBLE_EQ(images[1].x, kLeft + 255.12033);
  EXPECT_EQ(images[2].x, kLeft);
  EXPECT_NEAR(images[2].y - images[0].y, 90 * 238.11246 / 160 + 12 + 14.17323 + 8, 1e-9);
  EXPECT_NEAR(images[0].width, 238.11246, 1e-9);
  bool dated = false;
  for (const Page& p : l->pages) dated = dated || text_op(p, "14.11.2023 22:13 - shot 2").has_value();
  EXPECT_TRUE(dated);
}

TEST(ReportCompose, RowBuilders) {
  Report r;
  r.lang = "pl";
  r.diagnostics = {{"Dysk", "ok", "OK", ""}, {"RAM", "", "critical", ""}};
  r.files = {{"a.txt", 1536, "from_host"}, {"b.txt", 0, "FROM_HOST"}};
  r.commands = {{"ls", "0", 0}, {"df", "0", 1700000000}};
  r.tools = {{"Tool", "", "10:00-?", {}}, {"Other", "2.0", "", {"r1.txt", "r2.txt"}}};
  EXPECT_EQ(diagnostic_rows(r)[0][2], "Brak danych");
  EXPECT_EQ(diagnostic_rows(r)[1][2], "Problem");
  EXPECT_EQ(file_rows(r)[0], (std::vector<std::string>{"a.txt", "1,5 KB", "od klienta"}));
  EXPECT_EQ(file_rows(r)[1][2], "do klienta");
  EXPECT_EQ(command_rows(r)[0][0], "");
  EXPECT_EQ(command_rows(r)[1][0], "22:13");
  EXPECT_EQ(tool_rows(r)[0], (std::vector<std::string>{"Tool", "10:00-?", "-"}));
  EXPECT_EQ(tool_rows(r)[1], (std::vector<std::string>{"Other 2.0", "", "r1.txt, r2.txt"}));
}

TEST(ReportFonts, CandidatesAndFallback) {
  auto ja = load_report_fonts("ja");
  ASSERT_TRUE(ja);
  EXPECT_EQ(*ja->regular, test::slurp(test::kDejaVuRegular));
  EXPECT_EQ(*ja->bold, test::slurp(test::kDejaVuBold));

  pontra::test::TempDir root;
  EXPECT_EQ(load_report_fonts("en", root.path().string()).error().message, "font");
  // A regular file alone, or a bold file that is no font, is no pair.
  const auto dir = root / "usr/share/fonts/truetype/dejavu";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(test::kDejaVuRegular, dir / "DejaVuSans.ttf");
  EXPECT_FALSE(load_report_fonts("en", root.path().string()));
  pontra::test::put(dir / "DejaVuSans-Bold.ttf", "not a font");
  EXPECT_FALSE(load_report_fonts("en", root.path().string()));
  std::filesystem::remove(dir / "DejaVuSans-Bold.ttf");
  std::filesystem::copy_file(test::kDejaVuBold, dir / "DejaVuSans-Bold.ttf");
  EXPECT_TRUE(load_report_fonts("en", root.path().string()));
  EXPECT_EQ(report_write_pdf(Report{}, (root / "missing").string()).error().message, "font");
}

}  // namespace
}  // namespace pontra::report
