#include "shell/commands/invites.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/viewer_windows.hpp"
#include "shell/config/page_records.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::commands {
namespace {

constexpr std::string_view kHelpPopup = "help-popup";

std::optional<host::HostHandle> host_copy(app::AppState& state) { return state.host.copy(); }

host::LocalInvite to_host_invite(const config::LocalInvite& i) {
  return host::LocalInvite{i.invite_id,  i.perm,        i.session_limit_secs, i.require_accept, i.expires_at,
                           i.unattended, i.require_pin, i.viewer_key,         i.created_at};
}

// Destroyed from the main loop after the command has answered, without a close request.
void destroy_help_popup(app::App& app) {
  if (!app.shell()) return;
  ui::post_to_main([&app] {
    if (ui::Shell* shell = app.shell(); shell && shell->has_window(kHelpPopup)) (void)shell->destroy(kHelpPopup);
  });
}

}  // namespace

Result<void> register_invite(app::AppState& state, const json::Value& invite, const ControlCells& cells,
                             const util::Clock& clock) {
  Result<config::LocalInvite> read = config::read_local_invite(invite);
  if (!read) return fail("bad_request: " + read.error().message);
  // An invitation that lets its guest in without asking (unattended, or not asking first) is made only with this
  // computer's own mouse and keyboard: a viewer steering it could otherwise open the door for anyone.
  if ((read->unattended || !read->require_accept) && remote_input_refuses(cells, clock)) {
    log::warn(kLog, "zaproszenie {} {} odrzucone - zdalne wejście", read->invite_id,
              read->unattended ? "bez nadzoru" : "bez pytania");
    return fail("perm.local_only");
  }
  std::optional<host::HostHandle> host = host_copy(state);
  if (!host) return fail("no_host");
  host->send(host::cmd::RegisterInvite{to_host_invite(*read)});
  return {};
}

void forget_invite(app::AppState& state, const std::string& id) {
  app::with_host(state, [&](host::HostHandle& h) { h.send(host::cmd::ForgetInvite{id}); });
}

rt::Awaitable<Result<void>> help_ticket(app::AppState& state, std::string request_id, std::uint64_t ttl_secs,
                                        const ControlCells& cells, const util::Clock& clock) {
  if (ttl_secs == 0 || request_id.empty()) co_return fail("bad_request");
  if (remote_input_refuses(cells, clock)) {
    log::warn(kLog, "bilet szybkiej pomocy {} odrzucony - zdalne wejście", request_id);
    co_return fail("perm.local_only");
  }
  std::optional<host::HostHandle> host = host_copy(state);
  if (!host) co_return fail("no_host");
  if (host->server_lacks_feature("help_ticket")) co_return fail("unsupported");

  const long long now = util::unix_seconds(clock.wall());
  const std::uint64_t expires = static_cast<std::uint64_t>(std::max(0LL, now)) + std::min(ttl_secs, kHelpTicketMaxSecs);
  auto [tx, rx] = rt::Oneshot<Result<void>>();
  host->send(host::cmd::HelpTicket{std::move(request_id), expires, std::move(tx)});
  host.reset();  // a host that ends meanwhile must not be kept alive by this wait
  auto wait = rx.recv();
  std::optional<Result<void>> answer = co_await std::move(wait);
  if (!answer) co_return fail("no_host");
  co_return std::move(*answer);
}

rt::Awaitable<Result<std::string>> invite_api(app::AppState& state, std::string method, std::string path,
                                              std::optional<json::Value> body) {
  std::optional<host::HostHandle> host = host_copy(state);
  if (!host) co_return fail("no_host");
  rt::OneshotReceiver<Result<host::ApiReply>> rx =
      host->invite_api(std::move(method), std::move(path), std::move(body));
  host.reset();
  auto wait = rx.recv();
  std::optional<Result<host::ApiReply>> answer = co_await std::move(wait);
  if (!answer) co_return fail("no_host");
  if (!*answer) co_return fail(std::move(*answer).error());
  json::Writer w;
  w.begin_object()
      .member("status", (*answer)->status)
      .key("body")
      .value((*answer)->body, json::KeyOrder::sorted)
      .end_object();
  co_return std::move(w).take();
}

void register_invite_commands(Registry& reg) {
  reg.sync("register_invite", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    // The record's own reader gives the message of a bad record; only the key's presence is the glue's.
    auto found = c.arg<json::Value>("invite");
    if (!found) return found.error();
    return null_or_error(register_invite(*std::get<0>(*p), *found, cells_of(c), clock_of(c)));
  });
  reg.sync("forget_invite", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("id"));
    if (!p) return p.error();
    forget_invite(*std::get<0>(*p), std::get<1>(*p));
    return Answer::null();
  });
  reg.async_task("help_ticket", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("requestId"), key<std::uint64_t>("ttlSecs"));
    if (!p) co_return p.error();
    auto& [state, id, ttl] = *p;
    Result<void> done = co_await help_ticket(*state, std::move(id), ttl, cells_of(c), clock_of(c));
    co_return null_or_error(done);
  });
  reg.async_task("invite_api", [](Call c) -> rt::Awaitable<Answer> {
    auto p =
        c.obtain(st, key<std::string>("method"), key<std::string>("path"), key<std::optional<json::Value>>("body"));
    if (!p) co_return p.error();
    auto& [state, method, path, body] = *p;
    Result<std::string> done = co_await invite_api(*state, std::move(method), std::move(path), std::move(body));
    co_return json_or_error(std::move(done));
  });
  reg.sync("help_popup_open", [](Call& c) -> Answer {
    app::App& app = c.app();
    if (ui::Shell* shell = app.shell()) {
      ShellWindowPort port(*shell);
      show_main_window(port);
      shell->emit_to("main", "help-queue-open", "null");
    }
    destroy_help_popup(app);
    return Answer::null();
  });
  reg.sync("help_popup_close", [](Call& c) -> Answer {
    destroy_help_popup(c.app());
    return Answer::null();
  });
}

}  // namespace pontra::commands
