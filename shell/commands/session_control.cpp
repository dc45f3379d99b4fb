#include "shell/commands/session_control.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/host/handle.hpp"
#include "engine/log/log.hpp"
#include "engine/platform/admin_user.hpp"
#include "engine/rt/async.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/config/page_records.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"
#include "shell/core/session_info.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::commands {
namespace {

namespace cmd = host::cmd;


// The flags a page may set one by one; "diag" is not among them.
struct SettableFlag {
  std::string_view name;
  bool session::Perm::*flag;
};
constexpr std::array<SettableFlag, 10> kSettableFlags{{
    {"input", &session::Perm::input},
    {"clipboard", &session::Perm::clipboard},
    {"files", &session::Perm::files},
    {"files_from_host", &session::Perm::files_from_host},
    {"audio", &session::Perm::audio},
    {"restart", &session::Perm::restart},
    {"recording", &session::Perm::recording},
    {"modules", &session::Perm::modules},
    {"draw", &session::Perm::draw},
    {"files_browse", &session::Perm::files_browse},
}};

// The whole set, all eleven keys.
std::string full_perm_json(const session::Perm& perm) {
  return session::permissions_json(session::to_permissions(perm));
}

Answer accept(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), record_or_array("perm", config::read_consent_perm));
  if (!p) return p.error();
  auto& [state, session, perm] = *p;
  // Even the owner's own devices cannot accept a viewer for the person at the computer.
  if (remote_input(c)) {
    log::warn(kLog, "sesja {}: akceptacja odrzucona - zdalne wejście", session);
    return Answer::error("perm.remote_input");
  }
  const bool first =
      state->config.with([](config::Config& config) { return !std::exchange(config.scam_warning_seen, true); });
  if (first) app::persist_settings(*state);
  state->sessions.with([&](app::KeyedMap<app::SessionInfo>& sessions) {
    if (auto it = sessions.find(session); it != sessions.end()) {
      it->second.perm = perm;
      it->second.access = "attended";
    }
  });
  send_to_host(*state, cmd::Accept{std::move(session), perm});
  return Answer::null();
}

Answer set_permission(Call& c) {
  auto p =
      c.obtain(st, key<std::string>("session"), key<std::string>("name"), key<bool>("value"), key<bool>("confirmed"));
  if (!p) return p.error();
  auto& [state, session, name, value, confirmed] = *p;
  // A withdrawal is never refused; both checks of a grant come before the lookup.
  if (value) {
    if (remote_input_refuses(c)) {
      log::warn(kLog, "sesja {}: nadanie {} odrzucone - zdalne wejście", session, name);
      return Answer::error("perm.local_only");
    }
    if (!confirmed) return Answer::error("perm.need_confirm");
  }
  auto updated = state->sessions.with([&](app::KeyedMap<app::SessionInfo>& sessions) -> Result<session::Perm> {
    auto it = sessions.find(session);
    if (it == sessions.end()) return fail("err.not_found");
    if (!it->second.perm) return fail("perm.unknown");
    for (const SettableFlag& f : kSettableFlags) {
      if (f.name == name) {
        (*it->second.perm).*f.flag = value;
        return *it->second.perm;
      }
    }
    return fail("perm.unknown");
  });
  if (!updated) return updated.error();
  log::info(kLog, "sesja {}: uprawnienie {} = {}", session, name, value);
  send_to_host(*state, cmd::SetPermission{std::move(session), *updated});
  return Answer::json_text(full_perm_json(*updated));
}

// A command that reads "session" and hands one command for it to the host.
template <class Kind>
void session_forwarder(Registry& reg, std::string_view name) {
  reg.sync(name, [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"));
    if (!p) return p.error();
    auto& [state, session] = *p;
    send_to_host(*state, Kind{std::move(session)});
    return Answer::null();
  });
}

Answer report_scam(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"));
  if (!p) return p.error();
  auto& [state, session] = *p;
  if (remote_input_refuses(c)) {
    log::warn(kLog, "sesja {}: Zgłoś oszusta odrzucone - zdalne wejście", session);
    return Answer::error("perm.remote_input");
  }
  log::warn(kLog, "sesja {}: Zgłoś oszusta", session);
  app::with_host(*state, [&](host::HostHandle& host) { host.send(cmd::ReportScam{std::move(session), is_admin_user()}); });
  return Answer::null();
}

Answer get_session(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"));
  if (!p) return p.error();
  auto& [state, session] = *p;
  std::string text = state->sessions.with([&](const app::KeyedMap<app::SessionInfo>& sessions) {
    auto it = sessions.find(session);
    return it == sessions.end() ? std::string("null") : app::session_info_json(it->second);
  });
  return Answer::json_text(std::move(text));
}

Answer active_sessions(Call& c) {
  auto p = c.obtain(st);
  if (!p) return p.error();
  app::AppState* state = std::get<0>(*p);
  std::size_t host_sessions = 0;
  std::size_t viewers = 0;
  state->sessions.with([&](const app::KeyedMap<app::SessionInfo>& sessions) {
    for (const auto& entry : sessions) host_sessions += entry.second.active ? 1 : 0;
    viewers = open_viewer_windows(c.app()).size();
  });
  json::Writer w;
  w.begin_object().member("host", host_sessions).member("viewers", viewers).end_object();
  return Answer::json_text(std::move(w).take());
}

rt::Awaitable<Answer> list_windows(Call c) {
  auto p = c.obtain(st);
  if (!p) co_return p.error();
  app::AppState* state = std::get<0>(*p);
  auto reply = state->host.with([](std::optional<host::HostHandle>& host)
                                    -> std::optional<rt::OneshotReceiver<std::vector<host::ShareableWindow>>> {
    if (!host) return std::nullopt;
    return host->list_windows();
  });
  std::vector<host::ShareableWindow> windows;
  if (reply) {
    // A host that stops before it answers closes the reply: no windows.
    if (auto got = co_await reply->recv()) windows = std::move(*got);
  }
  json::Writer w;
  w.begin_array();
  for (const host::ShareableWindow& win : windows) {
    w.begin_object()
        .member("id", win.id)
        .member("app", win.app)
        .member("title", win.title)
        .member("masked", win.masked)
        .end_object();
  }
  w.end_array();
  co_return Answer::json_text(std::move(w).take());
}

}  // namespace

void send_to_host(app::AppState& state, host::HostCmd command) {
  app::with_host(state, [&](host::HostHandle& host) { host.send(std::move(command)); });
}

std::vector<ViewerWindow> open_viewer_windows(app::App& app) {
  std::vector<ViewerWindow> out;
  app::AppState* state = app.state();
  ui::Shell* shell = app.shell();
  if (!state || !shell) return out;
  state->live_viewers.with([&](const app::KeyedSet& live) {
    for (const auto& label : live) {
      if (!shell->has_window(label)) continue;
      auto title = shell->title(label);
      out.push_back({label, title ? std::move(*title) : std::string()});
    }
  });
  return out;
}

bool is_admin_user() { return platform::is_admin_user(); }

void register_session_control_commands(Registry& reg) {
  reg.sync("accept", accept);
  reg.sync("set_permission", set_permission);
  session_forwarder<cmd::Reject>(reg, "reject");
  session_forwarder<cmd::End>(reg, "end");
  session_forwarder<cmd::StayConnected>(reg, "stay_connected");
  session_forwarder<cmd::CancelLockAfter>(reg, "cancel_lock_after");
  reg.sync("end_and_revoke", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"));
    if (!p) return p.error();
    auto& [state, session] = *p;
    log::info(kLog, "sesja {}: zakończona z cofnięciem przepustki", session);
    send_to_host(*state, cmd::EndAndRevoke{std::move(session)});
    return Answer::null();
  });
  reg.sync("close_console", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"));
    if (!p) return p.error();
    auto& [state, session] = *p;
    log::info(kLog, "sesja {}: konsola zamknięta przy komputerze", session);
    send_to_host(*state, cmd::CloseConsole{std::move(session)});
    return Answer::null();
  });
  reg.sync("send_chat", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"), key<std::string>("text"));
    if (!p) return p.error();
    auto& [state, session, text] = *p;
    app::with_host(*state, [&](host::HostHandle& host) { host.send_chat(std::move(session), std::move(text)); });
    return Answer::null();
  });
  reg.sync("cancel_transfer", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"), key<std::uint32_t>("id"));
    if (!p) return p.error();
    auto& [state, session, id] = *p;
    log::info(kLog, "sesja {}: transfer {} przerwany przez użytkownika", session, id);
    send_to_host(*state, cmd::CancelTransfer{std::move(session), id});
    return Answer::null();
  });
  reg.sync("disable_input_guard", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"));
    if (!p) return p.error();
    auto& [state, session] = *p;
    if (remote_input_refuses(c)) return Answer::error("perm.remote_input");
    log::warn(kLog, "sesja {}: ochrona okien wyłączona przez użytkownika", session);
    send_to_host(*state, cmd::DisableInputGuard{std::move(session)});
    return Answer::null();
  });
  reg.sync("report_scam", report_scam);
  reg.sync("mask_window", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::uint64_t>("id"), key<bool>("on"));
    if (!p) return p.error();
    auto& [state, id, on] = *p;
    // Hiding a window from the viewer is always allowed; showing it again is the person's decision.
    if (!on && remote_input_refuses(c)) return Answer::error("perm.remote_input");
    log::info(kLog, "okno {}: zasłonięte ręcznie = {}", id, on);
    send_to_host(*state, cmd::MaskWindow{id, on});
    return Answer::null();
  });
  reg.sync("get_session", get_session);
  reg.sync("active_sessions", active_sessions);
  reg.async_task("list_windows", list_windows);
}

}  // namespace pontra::commands
