// libFuzzer target: the service report document as the pages send it. A text that reads reads the same again,
// also with white space after it, and refuses any other trailing character; every label of a read report resolves.

#include <string>

#include "engine/report/document.hpp"
#include "engine/report/labels.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto report = report::read_report(text);
  if (!report) {
    PONTRA_FUZZ_CHECK(!report.error().message.empty());
    return 0;
  }
  auto spaced = report::read_report(std::string(text) + " \n");
  PONTRA_FUZZ_CHECK(spaced.has_value() && *spaced == *report);
  PONTRA_FUZZ_CHECK(!report::read_report(std::string(text) + "x").has_value());
  for (std::size_t i = 0; i < report::kLabelCount; ++i) {
    const auto key = static_cast<report::LabelKey>(i);
    const std::string_view label = report::report_label(*report, key);
    PONTRA_FUZZ_CHECK(!label.empty());
  }
  return 0;
}
