#include "shell/access_guard/files.hpp"

#include <system_error>

#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::access_guard {
namespace {

constexpr std::string_view kFilesLog = "app";
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

std::optional<config::Access> read_record(const std::filesystem::path& path) {
  auto text = util::read_file_bounded(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  auto access = config::access_from_json(*text);
  if (!access) return std::nullopt;
  return std::move(access).value();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::optional<config::Access> read_access_json(const std::filesystem::path& dir) {
  return read_record(dir / kAccessFile);
}

std::optional<config::Access> read_pending_access(const std::filesystem::path& dir) {
  return read_record(dir / kPendingFile);
}

void write_pending_access(const std::filesystem::path& dir, const config::Access& access) {
  if (auto written = util::write_file_atomic(dir / kPendingFile, config::access_to_json(access)); !written) {
    log::warn(kFilesLog, "zapis ustawień dostępu do potwierdzenia: {}", written.error().message);
  }
}

void remove_pending_access(const std::filesystem::path& dir) { remove_quietly(dir / kPendingFile); }

json::Value read_account_json(const std::filesystem::path& dir) {
  auto text = util::read_file_bounded(dir / kAccountFile, kMaxFileBytes);
  if (!text) return json::Value();
  auto value = json::parse(*text);
  if (!value) return json::Value();
  // The writer sorts object keys; reading the sorted text back gives the same member order `access.json` keeps.
  auto sorted = json::parse(json::write(*value));
  return sorted ? std::move(sorted).value() : json::Value();
}

void write_account_json(const std::filesystem::path& dir, const json::Value& account) {
  const std::filesystem::path path = dir / kAccountFile;
  if (account.is_null()) {
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kFilesLog, "zapis account.json: {}", ec.message());
    }
    return;
  }
  if (auto written = util::write_file_atomic(path, json::write(account)); !written) {
    log::warn(kFilesLog, "zapis account.json: {}", written.error().message);
  }
}

void save_approved_access(const std::filesystem::path& dir, const config::Access& access) {
  if (const auto approved = read_access_json(dir); approved && *approved == access) return;
  if (auto written = util::write_file_atomic(dir / kAccessFile, config::access_to_json(access)); !written) {
    log::warn(kFilesLog, "zapis zatwierdzonych ustawień dostępu: {}", written.error().message);
  }
}

void save_access_settings(const std::filesystem::path& dir, const config::Config& config) {
  const auto approved = read_access_json(dir);
  save_approved_access(dir, config::access_from_config(config, approved ? approved->account : json::Value()));
}

void approve_access_from_cli(const std::filesystem::path& dir, const config::Config& config, bool with_account) {
  if (!with_account) {
    save_access_settings(dir, config);
    return;
  }
  save_approved_access(dir, config::access_from_config(config, read_account_json(dir)));
}

}  // namespace pontra::access_guard
