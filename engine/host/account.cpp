// The account binding of this computer: loading account.json, the server's attestation of the account, pinning
// an account key, and binding with an account or deployment token. Service calls run on detached worker threads; their
// results come back to the host task as `AccountConfirm`, so the binding is only ever changed there.

#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/account/account_state.hpp"
#include "engine/account/api_base.hpp"
#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {
namespace {

constexpr std::uint64_t kAttestationGraceSecs = 60;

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
  host_start_worker("wdrozenie", [enroll = std::move(enroll), base = std::move(base), token = std::move(token),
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
  });
}

// Confirms the binding with an account token; the host task decides on the answer (`AccountConfirm`).
void start_pinning_worker(HostState& s, std::string base, std::string token, bool confirm_only,
                          Reply<Result<void>> reply) {
  auto pin = s.deps.api.pin_account;
  if (!pin) {
    log::warn(kLogTarget, "przypiecie do konta: brak klienta API uslugi");
    return;
  }
  host_start_worker("przypiecie do konta", [pin = std::move(pin), base = std::move(base), token = std::move(token),
                                            confirm_only, id = s.device_id.value_or(""), key = s.signal_config.key,
                                            to_host = s.to_host_tx, reply = std::move(reply)]() mutable {
    auto answer = pin(base, token, id, key, confirm_only);
    if (!answer) {
      log::warn(kLogTarget, "przypiecie {} do konta nieudane: {}", id, answer.error().message);
      reply.send(fail(std::move(answer).error()));
      return;
    }
    log::info(kLogTarget, "komputer {} przypiety do konta na serwerze", id);
    (void)to_host.send(session::to_host::AccountConfirm{std::move(reply), std::move(*answer), confirm_only});
  });
}

}  // namespace

void host_worker_not_started(std::string_view what, const std::system_error& e) {
  log::warn(kLogTarget, "{}: watek nie wystartowal ({})", what, e.what());
}

bool host_attestation_valid(const HostState& s, std::uint64_t unix_secs) {
  if (!s.attestation || !s.account_hash) return false;
  return unix_secs <= saturating_add(*s.attestation, kAttestationGraceSecs);
}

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
  if (r.account_pub) {
    if (!r.cert) {
      c.reply.send(fail("bad_cert"));
      return;
    }
    Result<void> checked = s.deps.verifiers.device_cert
                               ? s.deps.verifiers.device_cert(*r.cert, *r.account_pub, *s.device_id, s.identity_pub)
                               : Result<void>(fail("no_verifier"));
    if (!checked) {
      log::warn(kLogTarget, "przypiecie klucza konta: certyfikat odrzucony ({})", checked.error().message);
      c.reply.send(fail("bad_cert"));
      return;
    }
    s.account_pub = std::move(r.account_pub);
    s.logged_out = false;
    host_save_account(s);
    log::info(kLogTarget, "klucz konta przypiety");
  } else if (r.cert) {
    c.reply.send(fail("bad_cert"));
    return;
  }

  if (!r.enroll_token) {
    if (!r.api || !r.token) {
      c.reply.send(Result<void>{});
      return;
    }
    // The device key goes only to this computer's own server.
    if (!account::api_matches_server(s.signal_config.url, *r.api, s.deps.service_addresses)) {
      log::warn(kLogTarget, "przypiecie do konta: adres API spoza serwera hosta - odmowa");
      c.reply.send(fail("api_not_allowed"));
      return;
    }
    start_pinning_worker(s, std::move(*r.api), std::move(*r.token), r.confirm_only, std::move(c.reply));
    return;
  }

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

void on_cmd(HostState& s, cmd::UnpinAccount&&, const Now&) {
  s.attestation.reset();
  s.account_pub.reset();
  s.account_hash.reset();
  s.logged_out = true;
  log::info(kLogTarget, "konto odpiete (wylogowanie)");
  host_save_account(s);
}

void on_cmd(HostState& s, cmd::AccountFileChanged&&, const Now&) {
  log::warn(kLogTarget, "plik konta zmieniony z zewnatrz w czasie sesji goscia - przywrocony");
  host_save_account(s);
}

void on_cmd(HostState& s, cmd::SecuritySync&& c, const Now& now) {
  SecurityState st;
  {
    auto& cell = *s.signal_config.unattended_allow;
    std::lock_guard lock(cell.mu);
    st.unattended_allow = cell.value.list;
  }
  st.own_devices_no_password = s.own_devices_no_password;
  st.own_device_files = s.own_device_files;
  st.password_set = s.unattended.hash.has_value();
  st.bound = host_attestation_valid(s, unix_now(now)) || s.account_pub.has_value();
  st.camera_unattended = s.camera_unattended;
  c.reply.send(std::move(st));
}

}  // namespace pontra::host
