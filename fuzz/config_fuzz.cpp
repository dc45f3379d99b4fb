// libFuzzer target: config.json and access.json as found on disk. A record that reads writes back, pretty or
// compact, to a text that reads as the same record (the legacy password, read only to be migrated, is never
// written).

#include "shell/config/config.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (auto config = config::config_from_json(text)) {
    config->unattended_password.reset();
    for (const std::string& out : {config::config_to_pretty_json(*config), config::config_to_compact_json(*config)}) {
      auto again = config::config_from_json(out);
      PONTRA_FUZZ_CHECK(again.has_value());
      PONTRA_FUZZ_CHECK(*again == *config);
    }
    (void)config::clip_dir_check(*config);
  } else {
    PONTRA_FUZZ_CHECK(!config.error().message.empty());
  }
  if (auto access = config::access_from_json(text)) {
    // The account assignment is any JSON value and is written with its object keys sorted: it compares as text.
    const std::string out = config::access_to_json(*access);
    auto again = config::access_from_json(out);
    PONTRA_FUZZ_CHECK(again.has_value());
    PONTRA_FUZZ_CHECK(config::access_to_json(*again) == out);
    again->account = access->account;
    PONTRA_FUZZ_CHECK(*again == *access);
  } else {
    PONTRA_FUZZ_CHECK(!access.error().message.empty());
  }
  return 0;
}
