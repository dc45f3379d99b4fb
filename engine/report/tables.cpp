#include "engine/report/tables.hpp"

#include <algorithm>

namespace pontra::report {
namespace {

constexpr double kPad = 4;
constexpr double kCellSize = 9;
constexpr double kStep = 12.15;
constexpr double kBaselineLift = 2.7;

std::vector<double> column_xs(const std::vector<double>& widths) {
  std::vector<double> xs;
  double x = kLeft;
  for (double w : widths) {
    xs.push_back(x);
    x += w;
  }
  return xs;
}

void draw_lines(ReportLayout& layout, double x, double top, const std::vector<std::string>& lines, bool bold) {
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (lines[j].empty()) continue;
    report_push_op(layout, TextOp{lines[j], x + kPad, top + kPad + static_cast<double>(j + 1) * kStep - kBaselineLift,
                                  kCellSize, bold, kInk});
  }
}

void draw_badge(ReportLayout& layout, const std::string& text, double column_x, double top,
                const VerdictLabels& labels) {
  const VerdictKind kind = verdict_kind(text, labels);
  std::string_view marker = kind == VerdictKind::warning ? "!" : kind == VerdictKind::critical ? "×" : "-";
  const double m = kind == VerdictKind::ok ? 7.2 : measure_text(layout.fonts, true, marker, 8);
  const double w = measure_text(layout.fonts, true, text, 8);
  const double bx = column_x + kPad, by = top + 5;
  ShapeOp box{.stroke = true,
              .stroke_grey = kInk,
              .stroke_width = 0.9,
              .x = bx,
              .y = by,
              .width = m + 4 + w + 10,
              .height = 14};
  if (kind == VerdictKind::warning) {
    box.dashed = true, box.dash_on = 2.5, box.dash_off = 1.5;
  } else if (kind == VerdictKind::other) {
    box.dashed = true, box.dash_on = 0.6, box.dash_off = 1.4;
  } else if (kind == VerdictKind::critical) {
    box.fill = true, box.fill_grey = kInk;
  }
  report_push_op(layout, box);
  const std::uint8_t grey = kind == VerdictKind::critical ? kWhite : kInk;
  if (kind == VerdictKind::ok) {
    report_push_op(layout, TickOp{bx + 5, by + 3, 7.2, kInk});
  } else {
    report_push_op(layout, TextOp{std::string(marker), bx + 5, by + 10.2, 8, true, grey});
  }
  if (!text.empty()) report_push_op(layout, TextOp{text, bx + 5 + m + 4, by + 10.2, 8, true, grey});
}

}  // namespace

VerdictKind verdict_kind(std::string_view text, const VerdictLabels& labels) {
  if (text == labels[0]) return VerdictKind::ok;
  if (text == labels[1]) return VerdictKind::warning;
  if (text == labels[2]) return VerdictKind::critical;
  return VerdictKind::other;
}

RowLayout report_table_row_layout(const std::vector<double>& widths, double padding, const ReportFonts& fonts,
                                  const std::vector<std::string>& cells, bool bold) {
  RowLayout row;
  const std::size_t n = std::min(widths.size(), cells.size());
  std::size_t most = 1;
  for (std::size_t i = 0; i < n; ++i) {
    row.cells.push_back(wrap_lines(fonts, bold, cells[i], kCellSize, widths[i] - 2 * padding));
    most = std::max(most, row.cells.back().size());
  }
  row.height = 2 * padding + kStep * static_cast<double>(most);
  return row;
}

void report_table_header(ReportLayout& layout, const std::vector<double>& widths,
                         const std::vector<std::string>& head) {
  const RowLayout band = report_table_row_layout(widths, kPad, layout.fonts, head, true);
  report_push_op(
      layout,
      ShapeOp{
          .x = kLeft, .y = layout.y, .width = kContentWidth, .height = band.height, .fill = true, .fill_grey = kBand});
  const std::vector<double> xs = column_xs(widths);
  for (std::size_t i = 0; i < band.cells.size(); ++i) draw_lines(layout, xs[i], layout.y, band.cells[i], true);
  layout.y += band.height;
}

void report_table(ReportLayout& layout, const std::vector<double>& widths, const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows, bool verdict_column, const VerdictLabels& labels) {
  report_break_for(layout, 40);
  report_table_header(layout, widths, head);
  const std::vector<double> xs = column_xs(widths);
  for (const std::vector<std::string>& cells : rows) {
    const RowLayout row = report_table_row_layout(widths, kPad, layout.fonts, cells, false);
    if (layout.y + row.height > kBottom) {
      report_new_page(layout);
      report_table_header(layout, widths, head);
    }
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      if (verdict_column && i == 2) {
        draw_badge(layout, cells[i], xs[i], layout.y, labels);
      } else {
        draw_lines(layout, xs[i], layout.y, row.cells[i], false);
      }
    }
    layout.y += row.height;
    report_push_op(layout, ShapeOp{.stroke = true,
                                   .stroke_grey = kRule,
                                   .stroke_width = 0.5,
                                   .x = kLeft,
                                   .y = layout.y,
                                   .width = kContentWidth});
  }
}

}  // namespace pontra::report
