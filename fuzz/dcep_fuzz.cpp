// libFuzzer target: one message on the data-channel establishment stream. An open request that reads writes back
// to one that reads the same options.

#include "engine/rtc/dcep.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = fuzz::as_bytes(data, size);
  const bool ack = rtc::is_dcep_ack(message);
  auto open = rtc::read_dcep_open(message);
  if (!open) {
    PONTRA_FUZZ_CHECK(!open.error().message.empty());
    return 0;
  }
  PONTRA_FUZZ_CHECK(!ack);
  auto out = rtc::write_dcep_open(open->options);
  PONTRA_FUZZ_CHECK(out.has_value());
  auto again = rtc::read_dcep_open(*out);
  PONTRA_FUZZ_CHECK(again.has_value());
  PONTRA_FUZZ_CHECK(again->options == open->options);
  return 0;
}
