// libFuzzer target: the host's record files as found on disk (invitations, remembered devices, session passes,
// reconnect windows, protected accounts, banking-protection settings). A list that reads writes back to a text
// that reads as the same list (remembered devices come back sorted by device ID, as they are written).

#include <algorithm>

#include "engine/host/records.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

namespace {

template <class T, class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto got = parse(text);
  if (!got) {
    PONTRA_FUZZ_CHECK(!got.error().message.empty());
    return;
  }
  auto again = parse(write(*got));
  PONTRA_FUZZ_CHECK(again.has_value());
  PONTRA_FUZZ_CHECK(*again == *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  round_trip<std::vector<host::LocalInvite>>(text, host::parse_invites, host::invites_json);
  round_trip<std::vector<host::GraceEntry>>(text, host::parse_grace_list, host::grace_json);
  round_trip<std::vector<std::string>>(text, host::parse_protected_accounts, host::protected_accounts_json);
  round_trip<host::PassMap>(text, host::parse_pass_map, host::pass_map_json);
  round_trip<host::PrivacyStore>(text, host::parse_privacy_store, host::privacy_store_json);
  if (auto trusted = host::parse_trusted_list(text)) {
    auto sorted = *trusted;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const host::Trusted& a, const host::Trusted& b) { return a.from_id < b.from_id; });
    auto again = host::parse_trusted_list(host::trusted_json(*trusted));
    PONTRA_FUZZ_CHECK(again.has_value());
    PONTRA_FUZZ_CHECK(*again == sorted);
  }
  return 0;
}
