#include "shell/commands/account.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/account/account_state.hpp"
#include "engine/account/server_keys.hpp"
#include "engine/host/handle.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/commands/host_ask.hpp"
#include "shell/commands/unattended.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

// A binding token of the service: ASCII letters, digits, "-" and "_", at least one.
bool valid_token(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
  });
}

std::optional<signal::OwnerSig> owner_sig_of(const json::Value& cert) {
  if (!cert.is_object()) return std::nullopt;
  const json::Value* payload = cert.find("payload");
  const json::Value* sig = cert.find("sig");
  if (!payload || !sig || !payload->is_string() || !sig->is_string()) return std::nullopt;
  return signal::OwnerSig{std::string(*payload->as_string()), std::string(*sig->as_string())};
}

// Sends the pin request to the running host and waits for its verdict; none when no host runs or it ended first.
rt::Awaitable<std::optional<Result<void>>> pin_with_host(app::AppState& state, host::AccountPinRequest request) {
  auto ask = ask_host<Result<void>>(state, [&](host::HostHandle& h) { return h.pin_account(std::move(request)); });
  std::optional<std::optional<Result<void>>> verdict = co_await std::move(ask);
  co_return verdict ? std::move(*verdict) : std::nullopt;
}

}  // namespace

void approve_account_access(app::AppState& state) {
  state.config.with([&](const config::Config& c) {
    json::Value account = access_guard::read_account_json(state.data_dir);
    access_guard::save_approved_access(state.data_dir, config::access_from_config(c, std::move(account)));
  });
}

rt::Awaitable<Result<std::string>> host_identity_pub(app::AppState& state) {
  auto ask = ask_host<std::string>(state, [](host::HostHandle& h) { return h.identity_pub(); });
  std::optional<std::optional<std::string>> pub = co_await std::move(ask);
  if (!pub || !*pub) co_return fail(host_off_error());
  co_return std::move(**pub);
}

rt::Awaitable<Result<void>> host_pin_account_key(app::AppState& state, std::string account_pub, json::Value cert,
                                                 const ControlCells& cells, const util::Clock& clock) {
  if (Result<void> guard = local_change_guard(state, cells, clock); !guard) {
    log::warn(kLog, "konto: przypięcie klucza konta odrzucone ({})", guard.error().message);
    co_return guard;
  }
  std::optional<signal::OwnerSig> sig = owner_sig_of(cert);
  if (!sig) co_return fail("err.unknown");
  host::AccountPinRequest request;
  request.account_pub = std::move(account_pub);
  request.cert = std::move(*sig);
  auto pin = pin_with_host(state, std::move(request));
  std::optional<Result<void>> verdict = co_await std::move(pin);
  if (!verdict) co_return fail(host_off_error());
  if (!*verdict) {
    log::warn(kLog, "konto: przypięcie klucza konta w hoście odrzucone: {}", verdict->error().message);
    co_return fail("err.pin_failed");
  }
  approve_account_access(state);
  co_return Result<void>();
}

rt::Awaitable<Result<void>> host_confirm_account(app::AppState& state, std::string api, std::string token,
                                                 const ControlCells& cells, const util::Clock& clock) {
  // Before the guard: a malformed token is no binding attempt.
  if (!valid_token(token)) co_return fail("err.unknown");
  if (Result<void> guard = local_change_guard(state, cells, clock); !guard) {
    log::warn(kLog, "konto: potwierdzenie przypisania odrzucone ({})", guard.error().message);
    co_return guard;
  }
  host::AccountPinRequest request;
  request.api = std::move(api);
  request.token = std::move(token);
  request.confirm_only = true;
  auto pin = pin_with_host(state, std::move(request));
  std::optional<Result<void>> verdict = co_await std::move(pin);
  if (!verdict) co_return fail(host_off_error());
  if (!*verdict) {
    log::info(kLog, "konto: potwierdzenie przypisania w hoście: {}", verdict->error().message);
    co_return fail(verdict->error());
  }
  approve_account_access(state);
  co_return Result<void>();
}

void host_unpin_account(app::AppState& state) { app::send_host_request(state, app::host_request::UnpinAccount{}); }

std::string account_status_json(const std::filesystem::path& data_dir, bool service_keys) {
  const account::AccountState a = account::load_account_state(data_dir / "account.json");
  json::Writer w;
  w.begin_object()
      .member("bound", a.account_hash.has_value())
      .member("pinned", a.account_pub.has_value())
      .member("logged_out", a.logged_out)
      .member("service_keys", service_keys)
      .end_object();
  return std::move(w).take();
}

void register_account_commands(Registry& reg) {
  // No system service binds this computer here.
  reg.async_task("service_pin_account", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("api"), key<std::optional<std::string>>("token"),
                      key<std::optional<json::Value>>("account"));
    if (!p) co_return p.error();
    co_return Answer::error("err.unknown");
  });
  reg.async_task("host_identity_pub", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st);
    if (!p) co_return p.error();
    auto ask = host_identity_pub(*std::get<0>(*p));
    Result<std::string> pub = co_await std::move(ask);
    if (!pub) co_return Answer(pub.error());
    json::Writer w;
    w.value(*pub);
    co_return Answer::json_text(std::move(w).take());
  });
  reg.async_task("host_pin_account_key", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("accountPub"), key<json::Value>("cert"));
    if (!p) co_return p.error();
    auto pin = host_pin_account_key(*std::get<0>(*p), std::move(std::get<1>(*p)), std::move(std::get<2>(*p)),
                                    cells_of(c), clock_of(c));
    Result<void> done = co_await std::move(pin);
    co_return null_or_error(done);
  });
  reg.async_task("host_confirm_account", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("api"), key<std::string>("token"));
    if (!p) co_return p.error();
    auto confirm = host_confirm_account(*std::get<0>(*p), std::move(std::get<1>(*p)), std::move(std::get<2>(*p)),
                                        cells_of(c), clock_of(c));
    Result<void> done = co_await std::move(confirm);
    co_return null_or_error(done);
  });
  // What the account section shows: the binding as `account.json` holds it (the host saves every change there), and
  // whether this build carries the service's keys at all; without them no token or own-device proof can pass.
  reg.sync("account_status", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::json_text(account_status_json(std::get<0>(*p)->data_dir, !account::builtin_server_keys().empty()));
  });
  // `elevate` is read and has no effect: the host runs inside the application.
  reg.async_task("host_unpin_account", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<bool>("elevate"));
    if (!p) co_return p.error();
    host_unpin_account(*std::get<0>(*p));
    co_return Answer::null();
  });
}

}  // namespace pontra::commands
