#pragma once

// The fixed forms of the report's values: dates with the document's offset, durations, byte counts, permissions,
// the banking-protection count, and the base64 pictures made into images of the PDF writer.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/report/document.hpp"
#include "engine/report/layout.hpp"
#include "engine/util/result.hpp"

namespace pontra::report {

inline constexpr std::string_view kLogTarget = "krv_core::report";

// "dd.mm.yyyy hh:mm" of `seconds` shifted by `offset_min`; "-" for seconds ≤ 0.
std::string format_report_date(std::int64_t seconds, std::int32_t offset_min);
// "{h} h {mm} min", "{m} min {ss} s" or "{s} s"; "-" under one second.
std::string format_duration(std::int64_t start, std::int64_t end);
// The label "view" and then each granted permission, joined with ", ".
std::string permissions_text(const Report& report);
std::string finance_text(const Report& report);
// "{n} B" below 1024, else one decimal with a comma and KB, MB, GB or TB (the last unit has no cap).
std::string format_bytes(std::uint64_t count);
// A PNG or JPEG from base64 (white space around it ignored). Fails with "image"; a picture that is neither or that
// does not decode logs "raport: obraz: {}".
Result<ReportImage> report_image(std::string_view base64);

}  // namespace pontra::report
