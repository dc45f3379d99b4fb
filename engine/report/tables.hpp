#pragma once

// Report tables: a grey header band repeated after every page break, cells wrapped into their columns, rows kept
// whole, a rule under each row, and the verdict column drawn as badges.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report/layout.hpp"

namespace pontra::report {

enum class VerdictKind { ok, warning, critical, other };

// The texts of the labels "ok", "warning" and "critical" in force for the report.
using VerdictLabels = std::array<std::string, 3>;

struct RowLayout {
  std::vector<std::vector<std::string>> cells;  // the lines of each laid-out cell
  double height = 0;
};

// The first match in the order ok, warning, critical; anything else is `other`.
VerdictKind verdict_kind(std::string_view text, const VerdictLabels& labels);

RowLayout report_table_row_layout(const std::vector<double>& widths, double padding, const ReportFonts& fonts,
                                  const std::vector<std::string>& cells, bool bold);
void report_table_header(ReportLayout& layout, const std::vector<double>& widths, const std::vector<std::string>& head);
// `labels` is used only with the verdict column, which is column 2.
void report_table(ReportLayout& layout, const std::vector<double>& widths, const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows, bool verdict_column,
                  const VerdictLabels& labels = {});

}  // namespace pontra::report
