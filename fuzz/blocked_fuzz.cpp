// libFuzzer target: blocked-devices.json as found on disk. A list that reads writes back to a text that reads as
// the same list, and blocking one more device keeps the list within its cap.

#include "engine/blocked/blocked_devices.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto devices = blocked::parse_blocked_devices(fuzz::as_text(data, size));
  if (!devices) {
    PONTRA_FUZZ_CHECK(!devices.error().message.empty());
    return 0;
  }
  blocked::BlockedStore store{std::nullopt, *devices};  // no path: nothing is saved
  auto again = blocked::parse_blocked_devices(blocked::blocked_devices_json(store));
  PONTRA_FUZZ_CHECK(again.has_value());
  PONTRA_FUZZ_CHECK(*again == *devices);
  PONTRA_FUZZ_CHECK(blocked::blocked_devices_snapshot(store).size() == devices->size());
  blocked::add_blocked_device(store, "123456789", std::string(100, 'n'), std::nullopt, std::nullopt, 1);
  PONTRA_FUZZ_CHECK(store.devices.size() <= blocked::kMaxDevices);
  PONTRA_FUZZ_CHECK(blocked::is_blocked(store, "123456789"));
  return 0;
}
