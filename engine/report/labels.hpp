#pragma once

// The report's fixed texts: 51 labels in Polish, English, German and Ukrainian, each overridable by the document's
// "labels" map under the label's name.

#include <cstdint>
#include <string_view>

#include "engine/report/document.hpp"

namespace pontra::report {

enum class LabelKey : std::uint8_t {
  title,
  number,
  date,
  technician,
  client,
  computer,
  id,
  system,
  session,
  start,
  end,
  duration,
  viewer,
  permissions,
  finance,
  view,
  input,
  clipboard,
  files,
  audio,
  diagnostics,
  area,
  result,
  verdict,
  next,
  ok,
  warning,
  critical,
  unknown,
  transfers,
  name,
  size,
  direction,
  to_client,
  from_client,
  commands,
  command,
  tools,
  app,
  time,
  attached,
  note,
  problem,
  recommendations,
  screenshots,
  generated,
  page,
  summary,
  company,
  contact,
  recording,
};
inline constexpr std::size_t kLabelCount = 51;

// The key's name, under which "labels" overrides it.
std::string_view label_name(LabelKey key);
// The built-in text: "pl", "de" and "uk" (compared exactly) pick their column, anything else English.
std::string_view builtin_label(LabelKey key, std::string_view lang);
// The document's non-empty override of the key, else the built-in text in the document's language.
std::string_view report_label(const Report& report, LabelKey key);

}  // namespace pontra::report
