#pragma once

// The service report from its JSON document to PDF bytes: reading, the composition of every block on the page
// ops, the footer and document information, and the writer.

#include <string>
#include <string_view>
#include <vector>

#include "engine/report/document.hpp"
#include "engine/report/layout.hpp"
#include "engine/util/result.hpp"

namespace pontra::report {

// Error codes towards the shell.
inline constexpr std::string_view kBadReport = "bad_report";
inline constexpr std::string_view kFontError = "font";
inline constexpr std::string_view kImageError = "image";
inline constexpr std::string_view kPdfError = "pdf";

using Rows = std::vector<std::vector<std::string>>;

Rows diagnostic_rows(const Report& report);
Rows file_rows(const Report& report);
Rows command_rows(const Report& report);
Rows tool_rows(const Report& report);
// A section's column count, widths over the content width, header and body cells padded or cut to the count.
std::size_t section_columns(const Section& section);
std::vector<double> section_widths(const Section& section, std::size_t columns);
std::vector<std::string> section_head_cells(const Section& section, std::size_t columns);
Rows section_row_cells(const Section& section, std::size_t columns);

// Every block of the report laid out on its pages, with the decoded pictures; fails with "image".
Result<ReportLayout> compose_report(const Report& report, ReportFonts fonts);
// The footer of page `n` (from 1) of `m`.
void add_footer(const Report& report, ReportLayout& layout, Page& page, std::size_t n, std::size_t m);

// The PDF of a read document; "font", "image" or "pdf". `font_root` is put before the font paths.
Result<std::string> report_write_pdf(const Report& report, std::string_view font_root = {});
// The PDF of a JSON document; "bad_report" when it does not read, else as `report_write_pdf`.
Result<std::string> render_report(std::string_view json, std::string_view font_root = {});

}  // namespace pontra::report
