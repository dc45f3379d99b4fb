#include "engine/modules/travok/restore_guard.hpp"

#include <sys/stat.h>

#include <mutex>

#include "appconfig/hosts.hpp"
#include "crypto/primitives.hpp"
#include "engine/appinfo/appinfo.hpp"
#include "engine/log/log.hpp"
#include "engine/transfer/fm_ops.hpp"
#include "engine/util/fs.hpp"

namespace pontra::modules::travok {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyLogTarget = "krv_core::modules::travok::actions";
constexpr std::string_view kSealLabel = "travok quarantine record v1";

// One maker of the key at a time in this process, so two runs never each write a key of their own.
std::mutex& key_mutex() {
  static std::mutex mu;
  return mu;
}

void append_field(crypto::Bytes& out, std::string_view field) {
  const std::uint64_t n = field.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::optional<crypto::Bytes> quarantine_key(const fs::path& data_dir) {
  const fs::path file = data_dir / kQuarantineKeyFile;
  std::lock_guard lock(key_mutex());
  // A key of the right length that cannot be read now is kept: replacing it would orphan every sealed record.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kQuarantineKeyBytes) {
    auto text = util::read_file_bounded(file, kQuarantineKeyBytes);
    if (!text || text->size() != kQuarantineKeyBytes) return std::nullopt;
    return crypto::Bytes(text->begin(), text->end());
  }
  auto key = crypto::random_bytes(kQuarantineKeyBytes);
  if (!key) return std::nullopt;
  if (auto w = util::write_file_atomic(file, std::span<const std::uint8_t>(*key)); !w) {
    log::warn(kKeyLogTarget, "travok: zapis klucza kwarantanny: {}", w.error().message);
    return std::nullopt;
  }
  return std::move(*key);
}

std::optional<crypto::Bytes> quarantine_key() {
  const auto dir = appinfo::appinfo_data_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return quarantine_key(*dir);
}

std::string rec_seal(std::span<const std::uint8_t> key, const Rec& r) {
  crypto::Bytes data;
  append_field(data, kSealLabel);
  append_field(data, r.path);
  append_field(data, r.stored);
  append_field(data, std::to_string(r.at));
  append_field(data, r.reason);
  return crypto::hex_encode(crypto::hmac_sha256(key, data));
}

bool rec_seal_valid(std::span<const std::uint8_t> key, const Rec& r, std::string_view seal) {
  const std::string want = rec_seal(key, r);
  return crypto::constant_time_equal(crypto::as_bytes(want), crypto::as_bytes(seal));
}

std::optional<std::string> restore_refusal(const fs::path& dest) {
  transfer::FmContext ctx;
  ctx.data_dir = appinfo::appinfo_data_dir();
  ctx.app_id = appconfig::app_identifier();
  if (transfer::fm_is_protected(ctx, dest)) return "protected";
  if (transfer::fm_is_startup_location(dest)) return "autostart";
  return std::nullopt;
}

std::optional<std::string> quarantine_refusal(const fs::path& source) { return restore_refusal(source); }

}  // namespace pontra::modules::travok
