#include "engine/account/enroll.hpp"

#include "engine/account/tokens.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/log/log.hpp"

namespace pontra::account {
namespace {

constexpr std::string_view kEnrolTarget = "krv_core::account_pin";

// The identity key's public text; the key itself (and its seed) is wiped when it goes out of scope here.
Result<std::string> host_key_text(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return fail("brak klucza tozsamosci");
  auto key = identity::load_or_create_identity_key(*data_dir);
  if (!key) return fail("brak klucza tozsamosci");
  return key->public_key_text();
}

}  // namespace

Result<void> enroll_with_token(std::string_view address, std::string_view device_id, std::string_view device_key,
                               std::string_view token, const std::filesystem::path& account_path,
                               const EnrollOptions& options) {
  const auto base = api_base_from_signal_url(address);
  if (!base || !api_matches_server(address, *base, options.builtin)) return fail("api_not_allowed");
  auto answer = api_enroll_device(*base, token, device_id, device_key, options.api);
  if (!answer) return fail(std::move(answer).error());

  const util::Clock& clock = options.clock ? *options.clock : util::system_clock();
  AccountState state = load_account_state(account_path, clock);
  if (*answer) {
    auto checked = [&]() -> Result<HostAccountGrant> {
      auto host_pub = host_key_text(options.data_dir);
      if (!host_pub) return fail(std::move(host_pub).error());
      const long long now = util::unix_seconds(clock.wall());
      return verify_host_account_token(**answer, device_id, *host_pub, now < 0 ? 0 : static_cast<std::uint64_t>(now),
                                       options.server_keys);
    }();
    if (checked) {
      state.account_hash = std::move(checked->account_hash);
      state.account_exp = checked->exp;
    } else {
      log::warn(kEnrolTarget, "wdrozenie: poswiadczenie konta odrzucone ({})", checked.error().message);
    }
  }
  state.logged_out = false;
  save_account_state(account_path, state);
  return {};
}

}  // namespace pontra::account
