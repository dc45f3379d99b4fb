#include "engine/report/formats.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "engine/log/log.hpp"
#include "engine/report/labels.hpp"
#include "engine/report/pdf_writer.hpp"
#include "engine/util/text.hpp"

namespace pontra::report {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string format_report_date(std::int64_t seconds, std::int32_t offset_min) {
  if (seconds <= 0) return "-";
  // Wide arithmetic: a time near the end of the signed range plus an offset must not overflow.
  const __int128 t = static_cast<__int128>(seconds) + static_cast<__int128>(offset_min) * 60;
  __int128 days = t / 86400;
  if (t % 86400 < 0) --days;
  const auto second_of_day = static_cast<std::int64_t>(t - days * 86400);
  const Civil c = civil_from_days(static_cast<std::int64_t>(days));
  return fmt::format("{:02}.{:02}.{} {:02}:{:02}", c.day, c.month, c.year, second_of_day / 3600,
                     second_of_day % 3600 / 60);
}

std::string format_duration(std::int64_t start, std::int64_t end) {
  const __int128 wide = static_cast<__int128>(end) - start;
  if (wide < 1) return "-";
  const auto d = static_cast<std::uint64_t>(wide);
  if (d >= 3600) return fmt::format("{} h {:02} min", d / 3600, d % 3600 / 60);
  if (d % 3600 >= 60) return fmt::format("{} min {:02} s", d / 60, d % 60);
  return fmt::format("{} s", d);
}

std::string permissions_text(const Report& report) {
  std::string out(report_label(report, LabelKey::view));
  const ReportPerm& p = report.session.perm;
  const std::pair<bool, LabelKey> granted[] = {{p.input, LabelKey::input},
                                               {p.clipboard, LabelKey::clipboard},
                                               {p.files, LabelKey::files},
                                               {p.audio, LabelKey::audio},
                                               {p.recording, LabelKey::recording}};
  for (const auto& [on, key] : granted) {
    if (!on) continue;
    out += ", ";
    out += report_label(report, key);
  }
  return out;
}

std::string finance_text(const Report& report) {
  const std::uint32_t n = report.session.finance_events;
  if (auto it = report.labels.find("finance_count"); it != report.labels.end() && !it->second.empty()) {
    std::string text = it->second;
    replace_all(text, "{n}", std::to_string(n));
    return text;
  }
  if (report.lang == "pl") return fmt::format("strona finansowa zasłonięta {} {}", n, n == 1 ? "raz" : "razy");
  if (report.lang == "de") return fmt::format("Finanzseite {}-mal verdeckt", n);
  if (report.lang == "uk") return fmt::format("фінансову сторінку приховано {} раз(и)", n);
  return fmt::format("financial page hidden {} time{}", n, n == 1 ? "" : "s");
}

std::string format_bytes(std::uint64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(count) / 1024;
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  std::string text = fmt::format("{:.1f} {}", v, kUnits[unit]);
  replace_all(text, ".", ",");
  return text;
}

Result<ReportImage> report_image(std::string_view base64) {
  auto bytes = crypto::base64_padded_decode(util::trim(base64));
  if (!bytes) return fail("image");
  Result<ReportImage> image = fail("format");
  if (bytes->size() >= 4 && (*bytes)[0] == 0x89 && (*bytes)[1] == 0x50 && (*bytes)[2] == 0x4E && (*bytes)[3] == 0x47) {
    image = pdf_decode_png(*bytes);
  } else if (bytes->size() >= 2 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8) {
    image = pdf_decode_jpeg(*bytes);
  }
  if (!image) {
    log::info(kLogTarget, "raport: obraz: {}", image.error().message);
    return fail("image");
  }
  return image;
}

}  // namespace pontra::report
