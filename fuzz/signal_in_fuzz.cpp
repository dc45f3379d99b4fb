// libFuzzer target: one text frame from the signalling server for the incoming decoder, and the same text as a
// JSON value for each reader of the records inside a message. A decoded message names its kind, and does not
// change when the object carries one more key that names no field.

#include "engine/signal/incoming.hpp"
#include "engine/signal/messages.hpp"
#include "engine/signal/records.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

namespace {

void check_records(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return;
  // Each reader either reads or says why not; none may crash on a value of any shape.
  const auto said_why = [](const auto& r) { return r.has_value() || !r.error().message.empty(); };
  PONTRA_FUZZ_CHECK(said_why(signal::read_relay_info(*v)));
  PONTRA_FUZZ_CHECK(said_why(signal::read_turn_info(*v)));
  PONTRA_FUZZ_CHECK(said_why(signal::read_owner_sig(*v)));
  PONTRA_FUZZ_CHECK(said_why(signal::read_invite(*v)));
  PONTRA_FUZZ_CHECK(said_why(signal::read_invite_perm(*v)));
  PONTRA_FUZZ_CHECK(said_why(signal::read_tech_info(*v)));
  PONTRA_FUZZ_CHECK(said_why(signal::read_net_info(*v)));
  PONTRA_FUZZ_CHECK(said_why(signal::content_to_option_bool(*v)));
  if (auto turn = signal::read_turn_info(*v)) {
    PONTRA_FUZZ_CHECK(signal::url_groups(*turn).size() == turn->relays.size() + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_records(text);
  auto m = signal::decode_signal_in(text);
  if (!m) {
    PONTRA_FUZZ_CHECK(!m.error().message.empty());
    return 0;
  }
  PONTRA_FUZZ_CHECK(!signal::signal_in_tag(signal::signal_in_kind(*m)).empty());
  const std::size_t open = text.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || text[open] != '{') return 0;
  std::string more(text.substr(0, open + 1));
  more += R"("~unknown~":[{"t":"bye"}],)";
  more += text.substr(open + 1);
  auto again = signal::decode_signal_in(more);
  PONTRA_FUZZ_CHECK(again.has_value());
  PONTRA_FUZZ_CHECK(*again == *m);
  return 0;
}
