#include "shell/commands/trust.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "crypto/identity.hpp"
#include "crypto/primitives.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/commands/host_ask.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/records.hpp"

namespace pontra::commands {
namespace {

constexpr std::string_view kTarget = "dunmar_remote_lib";

// The arguments of one password exchange on their way to the worker; the password is wiped when they go, also
// when the worker never ran.
struct PakeArgs {
  std::string session;
  std::string password;
  json::Value host;
  std::string fp_offer;
  std::string fp_answer;
  ~PakeArgs() { crypto::wipe_text(password); }
};

}  // namespace

std::string host_verify(app::AppState& st, std::string_view target, std::string_view session, std::string_view answer,
                        const std::optional<json::Value>& sig, const std::optional<std::string>& server_pub) {
  std::optional<std::string_view> server;
  if (server_pub) server = *server_pub;
  return host_key_check_json(st.trust.verify_host_binding(target, session, answer, sig ? &*sig : nullptr, server));
}

std::string_view alias_check(app::AppState& st, std::string_view alias, std::string_view id) {
  return st.trust.alias_verdict(alias, id);
}

Result<void> alias_pin(app::AppState& st, std::string_view alias, std::string_view id) {
  log::warn(kTarget, "alias {} przypięty do {} przez użytkownika", alias, id);
  return st.trust.store_pin(trust::PinFile::aliases, alias, id);
}

std::string viewer_pub(app::AppState& st) { return st.trust.identity_key().public_key_text(); }

json::Value sign_offer(app::AppState& st, std::string_view session, std::string_view sdp) {
  return identity::dtls_binding_value(crypto::sign_dtls_binding(st.trust.identity_key(), session, "viewer", sdp));
}

Result<void> host_repin(app::AppState& st, std::string_view target, std::string_view key) {
  log::warn(kTarget, "klucz hosta {} zmieniony przez użytkownika", target);
  return st.trust.store_pin(trust::PinFile::keys, target, key);
}

bool pake_confirmed(app::AppState& st, std::string_view session, std::string_view confirm) {
  return st.trust.check_pake_confirm(session, confirm);
}

rt::Awaitable<std::optional<json::Value>> trusted_proof(app::AppState& st, std::string token) {
  auto ask = ask_host<std::optional<json::Value>>(st, [&](host::HostHandle& h) { return h.trusted_proof(token); });
  std::optional<std::optional<std::optional<json::Value>>> answer = co_await std::move(ask);
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

Result<json::Value> pake_respond(app::AppState& st, std::string password, const json::Value& host,
                                 std::string_view session, std::string_view fp_offer, std::string_view fp_answer) {
  auto reply = st.trust.pake_respond(password, host, session, fp_offer, fp_answer);
  crypto::wipe_text(password);
  return reply;
}

void register_trust_commands(Registry& reg) {
  reg.sync("host_verify", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("target"), key<std::string>("session"), key<std::string>("answer"),
                      key<std::optional<json::Value>>("sig"), key<std::optional<std::string>>("serverPub"));
    if (!p) return p.error();
    auto& [state, target, session, answer, sig, server_pub] = *p;
    return Answer::json_text(host_verify(*state, target, session, answer, sig, server_pub));
  });
  reg.sync("alias_check", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("alias"), key<std::string>("id"));
    if (!p) return p.error();
    auto& [state, alias, id] = *p;
    return Answer::value(json::Value(alias_check(*state, alias, id)));
  });
  reg.sync("alias_pin", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("alias"), key<std::string>("id"));
    if (!p) return p.error();
    auto& [state, alias, id] = *p;
    return null_or_error(alias_pin(*state, alias, id));
  });
  reg.sync("viewer_pub", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::value(json::Value(viewer_pub(*std::get<0>(*p))));
  });
  reg.sync("sign_offer", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"), key<std::string>("sdp"));
    if (!p) return p.error();
    auto& [state, session, sdp] = *p;
    return Answer::value(sign_offer(*state, session, sdp));
  });
  reg.sync("host_repin", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("target"), key<std::string>("key"));
    if (!p) return p.error();
    auto& [state, target, pinned] = *p;
    return null_or_error(host_repin(*state, target, pinned));
  });
  reg.sync("pake_confirmed", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"), key<std::string>("confirm"));
    if (!p) return p.error();
    auto& [state, session, confirm] = *p;
    return Answer::boolean(pake_confirmed(*state, session, confirm));
  });
  reg.async_task("trusted_proof", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("token"));
    if (!p) co_return p.error();
    auto proof = trusted_proof(*std::get<0>(*p), std::get<1>(std::move(*p)));
    std::optional<json::Value> got = co_await std::move(proof);
    co_return got ? Answer::value(*got) : Answer::null();
  });
  // The task below hands its arguments to the worker through a shared record and builds the wait outside the
  // co_await expression: GCC 12 mishandles structured bindings and lambdas built inside that expression in a
  // coroutine (their strings are relocated bitwise and freed twice).
  // The application, not the state, is the call's source here: the worker takes the state from it.
  reg.async_task("pake_respond", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("session"), key<std::string>("password"), key<json::Value>("host"),
                      key<std::string>("fpOffer"), key<std::string>("fpAnswer"));
    if (!p) co_return p.error();
    auto args = std::make_shared<PakeArgs>();
    args->session = std::get<0>(std::move(*p));
    args->password = std::get<1>(std::move(*p));
    args->host = std::get<2>(std::move(*p));
    args->fp_offer = std::get<3>(std::move(*p));
    args->fp_answer = std::get<4>(std::move(*p));
    app::App* app = &c.app();
    auto job = [app, args]() -> Result<json::Value> {
      app::AppState* state = app->state();
      if (!state) return fail("state not managed");
      return pake_respond(*state, std::move(args->password), args->host, args->session, args->fp_offer,
                          args->fp_answer);
    };
    Result<json::Value> reply = fail("err.unknown");
    try {
      auto work = app->runtime()->spawn_blocking(std::move(job));
      reply = co_await std::move(work);
    } catch (const std::exception& e) {
      reply = fail(e.what());
    }
    if (!reply) co_return Answer::error(reply.error().message);
    co_return Answer::value(*reply);
  });
}

}  // namespace pontra::commands
