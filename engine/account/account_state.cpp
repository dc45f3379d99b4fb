#include "engine/account/account_state.hpp"

#include <system_error>

#include "engine/log/log.hpp"
#include "engine/net/https.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_reader.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::account {
namespace {

constexpr std::string_view kTarget = "krv_core::account_pin";
// account.json holds four short members; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

}  // namespace

std::optional<AccountState> parse_account_state(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  AccountState s;
  json::Record rec(*value, "AccountState");
  rec.field("account_pub", s.account_pub).field("account_hash", s.account_hash);
  rec.field("account_exp", s.account_exp).field("logged_out", s.logged_out);
  auto done = rec.finish(std::move(s));
  if (!done) return std::nullopt;
  return std::move(*done);
}

std::string serialize_account_state(const AccountState& state) {
  if (!state.account_pub && !state.account_hash && !state.account_exp && !state.logged_out) return {};
  json::Writer w;
  w.begin_object();
  w.member_if("account_pub", state.account_pub).member_if("account_hash", state.account_hash);
  w.member_if("account_exp", state.account_exp);
  if (state.logged_out) w.member("logged_out", true);
  w.end_object();
  return std::move(w).take();
}

AccountState load_account_state(const std::filesystem::path& path, const util::Clock& clock) {
  const auto text = util::read_file_bounded(path, kMaxFileBytes);
  AccountState state;
  if (text) {
    if (auto parsed = parse_account_state(*text)) state = std::move(*parsed);
  }
  const long long now = util::unix_seconds(clock.wall());
  const std::uint64_t limit = (now < 0 ? 0 : static_cast<std::uint64_t>(now)) + kAccountExpiryHorizonSecs;
  if (state.account_exp && *state.account_exp > limit) {
    log::warn(kTarget, "konto: waznosc poswiadczenia z pliku w przyszlosci ponad {} s - pominieta", 604800);
    state.account_exp.reset();
  }
  return state;
}

void save_account_state(const std::filesystem::path& path, const AccountState& state) {
  const std::string text = serialize_account_state(state);
  if (!text.empty()) {
    auto written = util::write_file_atomic(path, text);
    if (!written) {
      const Error& e = written.error();
      log::warn(kTarget, "klucz konta: zapis {}: {}", path.string(),
                e.sys_errno != 0 ? net::error_text(e.sys_errno) : e.message);
    }
    return;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    log::warn(kTarget, "klucz konta: zapis {}: {}", path.string(), net::error_text(ec));
}

}  // namespace pontra::account
