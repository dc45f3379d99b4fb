#include "engine/report/compose.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/report/formats.hpp"
#include "engine/report/labels.hpp"
#include "engine/report/pdf_writer.hpp"
#include "engine/report/tables.hpp"
#include "engine/util/text.hpp"

namespace pontra::report {
namespace {

constexpr double kRightColumn = 308.9786;
constexpr double kColumnWidth = 235.27782;
constexpr double kShotWidth = 238.11246;
constexpr double kShotStride = 255.12033;

std::string label(const Report& r, LabelKey k) { return std::string(report_label(r, k)); }
std::string trimmed(std::string_view s) { return std::string(util::trim(s)); }

void draw_header(const Report& r, ReportLayout& l) {
  const std::string title = label(r, LabelKey::title);
  report_push_op(l, TextOp{title, kRight - measure_text(l.fonts, true, title, 18), 61.35434, 18, true, kInk});
  const std::string line = fmt::format("{} {}   {} {}", label(r, LabelKey::number), r.number.empty() ? "-" : r.number,
                                       label(r, LabelKey::date), format_report_date(r.created_at, r.utc_offset_min));
  report_push_op(l, TextOp{line, kRight - measure_text(l.fonts, false, line, 9.5), 76.35434, 9.5, false, kSecondary});
}

Result<void> draw_logo_or_company(const Report& r, ReportLayout& l) {
  if (!r.technician.logo.empty()) {
    auto image = report_image(r.technician.logo);
    if (!image) return fail(std::move(image).error());
    const double W = image->width, H = image->height;
    double w = std::min(H, 40.0) * W / std::max(H, 1.0);
    w = std::min(w, 180.0);
    const double h = H * w / std::max(W, 1.0);
    l.images.push_back(std::move(*image));
    report_push_op(l, ImageOp{l.images.size() - 1, kLeft, kTop, w, h});
    l.y = kTop + std::max(h, 40.0) + 8;
  } else {
    if (!r.technician.company.empty()) {
      report_push_op(l, TextOp{r.technician.company, kLeft, 61.35434, 14, true, kInk});
    }
    l.y = 93.35434;
  }
  return {};
}

void draw_parties(const Report& r, ReportLayout& l) {
  l.y += 14;
  report_push_op(l, TextOp{label(r, LabelKey::technician), kLeft, l.y, 11, true, kInk});
  report_push_op(l, TextOp{label(r, LabelKey::client), kRightColumn, l.y, 11, true, kInk});
  l.y += 2;
  std::vector<KvRow> left{{label(r, LabelKey::name), r.technician.name},
                          {label(r, LabelKey::company), r.technician.company}};
  if (!r.technician.contact.empty()) left.push_back({label(r, LabelKey::contact), r.technician.contact});
  const std::vector<KvRow> right{{label(r, LabelKey::computer), r.client.computer},
                                 {label(r, LabelKey::id), r.client.id},
                                 {label(r, LabelKey::system), r.client.os}};
  const double a = report_kv_block(l, left, kLeft, kColumnWidth, l.y);
  const double b = report_kv_block(l, right, kRightColumn, kColumnWidth, l.y);
  l.y = std::max(a, b);
}

void draw_session(const Report& r, ReportLayout& l) {
  report_heading(l, label(r, LabelKey::session), 38.475);
  const Session& s = r.session;
  const std::vector<KvRow> left{{label(r, LabelKey::start), format_report_date(s.started_at, r.utc_offset_min)},
                                {label(r, LabelKey::end), format_report_date(s.ended_at, r.utc_offset_min)},
                                {label(r, LabelKey::duration), format_duration(s.started_at, s.ended_at)}};
  std::vector<KvRow> right{{label(r, LabelKey::viewer), s.viewer},
                           {label(r, LabelKey::permissions), permissions_text(r)}};
  if (s.finance_events != 0) right.push_back({label(r, LabelKey::finance), finance_text(r)});
  for (const auto& [key, value] : r.extra) {
    if (!value.empty()) right.push_back({key, value});
  }
  const double a = report_kv_block(l, left, kLeft, kColumnWidth, l.y);
  const double b = report_kv_block(l, right, kRightColumn, kColumnWidth, l.y);
  l.y = std::max(a, b);
}

// A heading and a paragraph of the trimmed text, when there is any.
void text_block(const Report& r, ReportLayout& l, LabelKey key, std::string_view text, bool bold, double size) {
  const std::string t = trimmed(text);
  if (t.empty()) return;
  report_heading(l, label(r, key), 25.65);
  report_paragraph(l, bold, t, kContentWidth, size);
}

std::string screenshot_caption(const Report& r, const Screenshot& s) {
  std::string text =
      s.at > 0 ? fmt::format("{} - {}", format_report_date(s.at, r.utc_offset_min), s.caption) : s.caption;
  while (text.ends_with(" - ")) text.resize(text.size() - 3);
  return text;
}

Result<void> draw_screenshots(const Report& r, ReportLayout& l) {
  if (r.screenshots.empty()) return {};
  report_heading(l, label(r, LabelKey::screenshots), 182.82028);
  for (std::size_t first = 0; first < r.screenshots.size(); first += 2) {
    const std::size_t count = std::min<std::size_t>(2, r.screenshots.size() - first);
    std::size_t index[2] = {};
    double scaled[2] = {};
    for (std::size_t i = 0; i < count; ++i) {
      auto image = report_image(r.screenshots[first + i].image);
      if (!image) return fail(std::move(image).error());
      scaled[i] = image->height * kShotWidth / std::max(image->width, 1);
      l.images.push_back(std::move(*image));
      index[i] = l.images.size() - 1;
    }
    const double row = std::min(std::max(scaled[0], scaled[1]), 260.0);
    report_break_for(l, row + 34);
    l.y += 8;
    for (std::size_t i = 0; i < count; ++i) {
      const double x = kLeft + static_cast<double>(i) * kShotStride;
      const double s = scaled[i];
      const double w = row < s ? row / s * kShotWidth : kShotWidth;
      const double h = row < s ? row : s;
      report_push_op(l, ImageOp{index[i], x, l.y, w, h});
      report_push_op(
          l, ShapeOp{
                 .stroke = true, .stroke_grey = kRule, .stroke_width = 0.6, .x = x, .y = l.y, .width = w, .height = h});
      const std::string caption =
          wrap_lines(l.fonts, false, screenshot_caption(r, r.screenshots[first + i]), 8, kShotWidth).front();
      if (!caption.empty()) report_push_op(l, TextOp{caption, x, l.y + row + 12, 8, false, kSecondary});
    }
    l.y += row + 12 + 14.17323;
  }
  return {};
}

}  // namespace

Rows diagnostic_rows(const Report& r) {
  Rows rows;
  for (const Diagnostic& d : r.diagnostics) {
    const LabelKey verdict = d.verdict == "ok"         ? LabelKey::ok
                             : d.verdict == "warning"  ? LabelKey::warning
                             : d.verdict == "critical" ? LabelKey::critical
                                                       : LabelKey::unknown;
    rows.push_back({d.area, d.result, label(r, verdict)});
  }
  return rows;
}

Rows file_rows(const Report& r) {
  Rows rows;
  for (const FileItem& f : r.files) {
    rows.push_back(
        {f.name, format_bytes(f.size), label(r, f.dir == "from_host" ? LabelKey::from_client : LabelKey::to_client)});
  }
  return rows;
}

Rows command_rows(const Report& r) {
  Rows rows;
  for (const CommandItem& c : r.commands) {
    std::string time;
    if (c.at > 0) {
      const std::string date = format_report_date(c.at, r.utc_offset_min);
      time = date.substr(date.rfind(' ') + 1);
    }
    rows.push_back({std::move(time), c.cmd, c.result});
  }
  return rows;
}

Rows tool_rows(const Report& r) {
  Rows rows;
  for (const ToolRun& t : r.tools) {
    std::string files;
    for (const std::string& f : t.files) files += (files.empty() ? "" : ", ") + f;
    rows.push_back({trimmed(fmt::format("{} {}", t.app, t.version)), t.time, t.files.empty() ? "-" : files});
  }
  return rows;
}

std::size_t section_columns(const Section& s) {
  std::size_t n = s.head.size();
  for (const auto& row : s.rows) n = std::max(n, row.size());
  return n;
}

std::vector<double> section_widths(const Section& s, std::size_t columns) {
  std::vector<double> weights;
  double sum = 0;
  for (std::size_t i = 0; i < columns; ++i) {
    const double w = i < s.widths.size() && s.widths[i] > 0 ? s.widths[i] : 1.0;
    weights.push_back(w);
    sum += w;
  }
  for (double& w : weights) w = w * kContentWidth / sum;
  return weights;
}

std::vector<std::string> section_head_cells(const Section& s, std::size_t columns) {
  std::vector<std::string> head = s.head;
  head.resize(columns);
  return head;
}

Rows section_row_cells(const Section& s, std::size_t columns) {
  Rows rows = s.rows;
  for (auto& row : rows) row.resize(columns);
  return rows;
}

Result<ReportLayout> compose_report(const Report& r, ReportFonts fonts) {
  ReportLayout l;
  l.fonts = std::move(fonts);
  if (auto ok = draw_logo_or_company(r, l); !ok) return fail(std::move(ok).error());
  draw_header(r, l);
  draw_parties(r, l);
  text_block(r, l, LabelKey::summary, r.summary, true, 10.5);
  draw_session(r, l);
  text_block(r, l, LabelKey::problem, r.problem, false, 10);

  for (const Section& s : r.sections) {
    const std::size_t columns = section_columns(s);
    if (s.rows.empty() || columns == 0) continue;
    report_heading(l, s.title, 50);
    report_table(l, section_widths(s, columns), section_head_cells(s, columns), section_row_cells(s, columns), false);
  }

  if (!r.diagnostics.empty()) {
    report_heading(l, label(r, LabelKey::diagnostics), 50);
    report_table(
        l, {130, 283.23279, 80}, {label(r, LabelKey::area), label(r, LabelKey::result), label(r, LabelKey::verdict)},
        diagnostic_rows(r), true, {label(r, LabelKey::ok), label(r, LabelKey::warning), label(r, LabelKey::critical)});
    bool first = true;
    for (const Diagnostic& d : r.diagnostics) {
      const std::string next = trimmed(d.next);
      if (next.empty()) continue;
      if (std::exchange(first, false)) l.y += 4;
      report_paragraph(l, false, fmt::format("{}: {}", label(r, LabelKey::next), next), kContentWidth, 9.5);
    }
  }
  if (!r.files.empty()) {
    report_heading(l, label(r, LabelKey::transfers), 50);
    report_table(l, {323.23279, 70, 100},
                 {label(r, LabelKey::name), label(r, LabelKey::size), label(r, LabelKey::direction)}, file_rows(r),
                 false);
  }
  if (!r.commands.empty()) {
    report_heading(l, label(r, LabelKey::commands), 50);
    report_table(l, {45, 358.23279, 90}, {"", label(r, LabelKey::command), label(r, LabelKey::result)}, command_rows(r),
                 false);
  }
  if (!r.tools.empty()) {
    report_heading(l, label(r, LabelKey::tools), 50);
    report_table(l, {150, 120, 223.23279},
                 {label(r, LabelKey::app), label(r, LabelKey::time), label(r, LabelKey::attached)}, tool_rows(r),
                 false);
  }
  text_block(r, l, LabelKey::note, r.note, false, 10);
  text_block(r, l, LabelKey::recommendations, r.recommendations, false, 10);
  if (auto ok = draw_screenshots(r, l); !ok) return fail(std::move(ok).error());
  return l;
}

void add_footer(const Report& r, ReportLayout& l, Page& page, std::size_t n, std::size_t m) {
  page.push_back(TextOp{label(r, LabelKey::generated), kLeft, kFooterBaseline, 8, false, kSecondary});
  const std::string count = fmt::format("{} {} / {}", label(r, LabelKey::page), n, m);
  page.push_back(TextOp{count, kRight - measure_text(l.fonts, false, count, 8), kFooterBaseline, 8, false, kSecondary});
}

Result<std::string> report_write_pdf(const Report& r, std::string_view font_root) {
  auto fonts = load_report_fonts(r.lang, font_root);
  if (!fonts) return fail(std::string(kFontError));
  auto layout = compose_report(r, std::move(*fonts));
  if (!layout) return fail(std::move(layout).error());
  const std::size_t m = layout->pages.size();
  for (std::size_t n = 0; n < m; ++n) add_footer(r, *layout, layout->pages[n], n + 1, m);
  PdfInfo info{trimmed(fmt::format("{} {}", label(r, LabelKey::title), r.number)), "Pontra", r.lang};
  auto pdf = pdf_write(info, layout->fonts, layout->pages, layout->images);
  if (!pdf) {
    log::info(kLogTarget, "raport: pdf: {}", pdf.error().message);
    return fail(std::string(kPdfError));
  }
  return pdf;
}

Result<std::string> render_report(std::string_view json, std::string_view font_root) {
  auto report = read_report(json);
  if (!report) {
    log::info(kLogTarget, "raport: zle dane: {}", report.error().message);
    return fail(std::string(kBadReport));
  }
  return report_write_pdf(*report, font_root);
}

}  // namespace pontra::report
