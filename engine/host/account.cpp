// The account binding of this computer: loading account.json, the server's attestation of the account, and
// binding with a deployment token. Service calls run on detached worker threads; their results come back to the
// host task as `AccountConfirm`, so the binding is only ever changed there.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/account/account_state.hpp"
#include "engine/account/api_base.hpp"
#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {
namespace {

bool any_session_active(const HostState& s) {
  for (const auto& [id, entry] : s.sessions)
    if (entry.active()) return true;
  return false;
}

void start_enrolment_worker(HostState& s, std::string base, std::string token, Reply<Result<void>> reply) {
  auto enroll = s.deps.api.enroll_device;
  if (!enroll) {
    log::warn(kLogTarget, "wdrozenie: brak klienta API uslugi");
    return;
  }
  auto worker = [enroll = std::move(enroll), base = std::move(base), token = std::move(token),
                 id = s.device_id.value_or(""), key = s.signal_config.key, to_host = s.to_host_tx,
                 reply = std::move(reply)]() mutable {
    auto answer = enroll(base, token, id, key);
    if (!answer) {
      log::warn(kLogTarget, "wdrozenie {}: {}", id, answer.error().message);
      reply.send(fail(std::move(answer).error()));
      return;
    }
    log::info(kLogTarget, "komputer {} przypiety do konta tokenem wdrozenia", id);
    // With the host gone the message comes back and its reply closes unanswered.
    (void)to_host.send(session::to_host::AccountConfirm{std::move(reply), std::move(*answer), false});
  };
  try {
    std::thread(std::move(worker)).detach();
  } catch (const std::system_error& e) {
    log::warn(kLogTarget, "wdrozenie: watek nie wystartowal ({})", e.what());
  }
}

}  // namespace

void host_save_account(const HostState& s) {
  if (!s.account_path) return;
  account::save_account_state(*s.account_path,
                              account::AccountState{s.account_pub, s.account_hash, s.attestation, s.logged_out});
}

bool host_account_attest(HostState& s, const signal::OwnerSig& cert, bool adopt, const Now& now) {
  const long long secs = util::unix_seconds(now.wall);
  std::optional<std::uint64_t> unix_now;
  if (secs >= 0) unix_now = static_cast<std::uint64_t>(secs);
  if (!s.deps.verifiers.host_account) {
    log::warn(kLogTarget, "poswiadczenie konta hosta odrzucone ({})", "brak weryfikatora");
    return false;
  }
  auto facts = s.deps.verifiers.host_account(cert, s.device_id.value_or(""), s.identity_pub, unix_now);
  if (!facts) {
    log::warn(kLogTarget, "poswiadczenie konta hosta odrzucone ({})", facts.error().message);
    return false;
  }
  if (adopt) {
    if (s.account_hash != facts->account_hash || s.logged_out) {
      log::info(kLogTarget,
                "konto tego komputera (zalogowane w aplikacji) poswiadczone przez serwer - moje urzadzenia bez "
                "akceptacji");
    }
    s.account_hash = facts->account_hash;
    s.logged_out = false;
  } else if (s.logged_out) {
    log::info(kLogTarget, "serwer: komputer przypisany do konta, ale wylogowany tutaj - bez zmian");
    return false;
  } else if (s.account_hash != facts->account_hash) {
    log::warn(kLogTarget,
              "serwer: poswiadczenie konta innego niz zalogowane w aplikacji (albo brak logowania tutaj) - pomijam");
    return false;
  }
  s.attestation = facts->exp;
  host_save_account(s);
  return true;
}

void on_cmd(HostState& s, cmd::LoadAccount&& c, const Now& now) {
  const account::AccountState loaded = account::load_account_state(c.path, *s.deps.clock);
  s.account_pub = loaded.account_pub;
  s.account_hash = loaded.account_hash;
  s.attestation = loaded.account_exp;
  s.logged_out = loaded.logged_out;
  s.account_path = std::filesystem::path(c.path);
  // An attestation that arrived before the file was known is judged against the account now loaded.
  if (s.last_account_cert) {
    const signal::OwnerSig cert = *s.last_account_cert;
    (void)host_account_attest(s, cert, false, now);
  }
  log::info(kLogTarget, "konto tego komputera: {}{}",
            s.account_hash ? "poswiadczone przez serwer" : "brak poswiadczenia",
            s.logged_out ? ", wylogowany" : (s.account_pub ? ", klucz konta przypiety" : ""));
}

// Only binding with a deployment token is handled so far; a request to pin an account key or to confirm with an
// account token is dropped, which closes its reply.
void on_cmd(HostState& s, cmd::PinAccount&& c, const Now&) {
  AccountPinRequest& r = c.request;
  if (!s.device_id) {
    c.reply.send(fail("not_registered"));
    return;
  }
  if (any_session_active(s)) {
    log::warn(kLogTarget, "przypiecie do konta odrzucone - trwa polaczenie z tym komputerem");
    c.reply.send(fail("session_active"));
    return;
  }
  if (!r.account_pub && r.cert) {
    c.reply.send(fail("bad_cert"));
    return;
  }
  if (r.account_pub || !r.enroll_token) return;

  std::optional<std::string> base = r.api;
  if (!base) base = account::api_base_from_signal_url(s.signal_config.url);
  if (!base) {
    c.reply.send(fail("api_not_allowed"));
    return;
  }
  if (!account::api_matches_server(s.signal_config.url, *base, s.deps.service_addresses)) {
    log::warn(kLogTarget, "wdrozenie: adres API spoza serwera hosta - odmowa");
    c.reply.send(fail("api_not_allowed"));
    return;
  }
  start_enrolment_worker(s, std::move(*base), std::move(*r.enroll_token), std::move(c.reply));
}

}  // namespace pontra::host
