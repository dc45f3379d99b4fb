#include "engine/identity/identity_record.hpp"

#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"

namespace pontra::identity {
namespace {

constexpr std::string_view kRecordTarget = "dunmar_remote_lib::identity";
// A real record is a few hundred bytes; a larger file is not a record of ours and is not read whole.
constexpr std::size_t kMaxFile = 64 * 1024;

}  // namespace

bool is_device_key(std::string_view key) noexcept {
  if (key.size() != 64) return false;
  for (char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<Identity> read_identity_json(const std::filesystem::path& path) {
  auto text = util::read_file_bounded(path, kMaxFile);
  if (!text) return std::nullopt;
  json::ReadOptions options;
  options.unique_keys = true;
  auto value = json::parse(*text, options);
  if (!value) return std::nullopt;

  Identity id;
  json::Record rec(*value, "Identity");
  rec.field("device_id", id.device_id)
      .field("device_key", id.device_key, json::required)
      .field("unattended_password_hash", id.unattended_password_hash)
      .field("unattended_password", id.unattended_password);
  if (!rec.finish() || !is_device_key(id.device_key)) return std::nullopt;
  return id;
}

std::string serialize_identity(const Identity& record) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.member("device_id", record.device_id);
  w.member("device_key", record.device_key);
  w.member_if("unattended_password_hash", record.unattended_password_hash);
  w.end_object();
  return std::move(w).take();
}

Result<bool> write_identity_if_changed(const std::filesystem::path& path, const Identity& record) {
  if (auto current = read_identity_json(path); current && *current == record) return false;
  auto written = util::write_file_atomic(path, serialize_identity(record));
  if (!written) return fail(std::move(written).error());
  return true;
}

void save_identity_json(const std::filesystem::path& path, const Identity& record) {
  auto r = write_identity_if_changed(path, record);
  if (!r) log::warn(kRecordTarget, "zapis tożsamości: {}", r.error().message);
}

}  // namespace pontra::identity
