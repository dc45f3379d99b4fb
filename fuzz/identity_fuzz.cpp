// libFuzzer target: identity.json as found on disk. A record that reads has a well-formed device key and writes
// back to a file that reads as the same record (the legacy password, read only to be migrated, is never written).

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/identity/identity_record.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

namespace {

std::filesystem::path scratch_file() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path shm("/dev/shm");
    const auto dir = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    return dir / ("pontra-fuzz-identity-" + std::to_string(::getpid()) + ".json");
  }();
  return path;
}

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_file();
  put(path, fuzz::as_text(data, size));
  auto record = identity::read_identity_json(path);
  if (record) {
    PONTRA_FUZZ_CHECK(identity::is_device_key(record->device_key));
    record->unattended_password.reset();
    put(path, identity::serialize_identity(*record));
    auto again = identity::read_identity_json(path);
    PONTRA_FUZZ_CHECK(again.has_value());
    PONTRA_FUZZ_CHECK(*again == *record);
  }
  std::filesystem::remove(path);
  return 0;
}
