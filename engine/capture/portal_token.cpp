#include "engine/capture/portal_token.hpp"

#include <system_error>

#include "engine/capture/portal_input.hpp"
#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::capture {

namespace {

// A restore token is a short identifier; anything far larger is not ours.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> portal_token_read(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  auto text = util::read_file_bounded(*data_dir / kPortalTokenFile, kMaxTokenFile);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void portal_token_write(const std::optional<std::filesystem::path>& data_dir, std::string_view token) {
  if (!data_dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (auto r = util::write_file_atomic(*data_dir / kPortalTokenFile, token); !r) {
    log::warn(kPortalLogTarget, "portal: zapis tokenu: {}", r.error().message);
  }
}

}  // namespace pontra::capture
