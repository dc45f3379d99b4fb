#include "shell/cli/approve.hpp"

#include <optional>

#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"

namespace pontra::cli {
namespace {

constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

std::optional<config::Access> read_access(const std::filesystem::path& dir) {
  auto text = util::read_file_bounded(dir / "access.json", kMaxFileBytes);
  if (!text) return std::nullopt;
  auto access = config::access_from_json(*text);
  if (!access) return std::nullopt;
  return std::move(access).value();
}

json::Value read_account(const std::filesystem::path& dir) {
  auto text = util::read_file_bounded(dir / "account.json", kMaxFileBytes);
  if (!text) return json::Value();
  auto value = json::parse(*text);
  if (!value) return json::Value();
  return std::move(value).value();
}

}  // namespace

void approve_access_from_cli(const std::filesystem::path& dir, const config::Config& config, bool with_account) {
  const std::optional<config::Access> approved = read_access(dir);
  json::Value account = with_account ? read_account(dir) : (approved ? approved->account : json::Value());
  const config::Access next = config::access_from_config(config, std::move(account));
  if (approved && *approved == next) return;
  if (auto written = util::write_file_atomic(dir / "access.json", config::access_to_json(next)); !written)
    log::warn("app", "zapis zatwierdzonych ustawień dostępu: {}", written.error().message);
}

}  // namespace pontra::cli
