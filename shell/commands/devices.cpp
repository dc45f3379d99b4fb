#include "shell/commands/devices.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "engine/account/api_client.hpp"
#include "engine/host/handle.hpp"
#include "engine/log/log.hpp"
#include "engine/platform/admin_user.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/commands/host_ask.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/commands/settings.hpp"
#include "shell/commands/unattended.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"
#include "shell/core/records.hpp"

namespace pontra::commands {
namespace {

std::string alias_answer_json(const host::ApiReply& reply) {
  json::Writer w;
  w.begin_object().member("status", reply.status).key("body").value(reply.body, json::KeyOrder::as_built).end_object();
  return std::move(w).take();
}

}  // namespace

rt::Awaitable<Result<void>> service_update(app::App& app, const ControlCells& cells, const util::Clock& clock) {
  if (remote_input_refuses(cells, clock)) {
    log::warn(kLog, "aktualizacja usługi odrzucona - zdalne wejście");
    co_return fail("help.svc_local_only");
  }
  // The update step runs on the blocking pool; there is no system service to update here.
  auto job = []() -> Result<void> { return fail("err.unknown"); };
  auto work = app.runtime()->spawn_blocking(std::move(job));
  co_return co_await std::move(work);
}

rt::Awaitable<Result<std::string>> host_set_alias(app::AppState& state, std::string alias) {
  auto ask = ask_host<Result<host::ApiReply>>(state, [&](host::HostHandle& h) { return h.set_alias("alias", alias); });
  std::optional<std::optional<Result<host::ApiReply>>> answer = co_await std::move(ask);
  if (!answer || !*answer) co_return fail(host_off_error());
  Result<host::ApiReply>& reply = **answer;
  if (!reply) {
    log::info(kLog, "alias: {}", reply.error().message);
    co_return fail(reply.error().message == "not_registered" ? host_off_error() : Error("err.network"));
  }
  if (reply->status >= 200 && reply->status <= 299 && reply->body.is_object()) {
    const json::Value* cached = reply->body.find("alias");
    if (cached && cached->is_string()) set_cached_alias(state, std::string(*cached->as_string()));
  }
  co_return alias_answer_json(*reply);
}

rt::Awaitable<Result<std::string>> trusted_list(app::AppState& state) {
  auto ask = ask_host<std::vector<host::TrustedEntry>>(state, [](host::HostHandle& h) { return h.trusted_list(); });
  std::optional<std::optional<std::vector<host::TrustedEntry>>> answer = co_await std::move(ask);
  if (!answer) co_return std::string("[]");
  if (!*answer) co_return fail("channel closed");
  co_return trusted_list_json(**answer);
}

rt::Awaitable<Result<std::string>> blocked_list(app::AppState& state) {
  auto ask =
      ask_host<std::vector<blocked::BlockedDevice>>(state, [](host::HostHandle& h) { return h.blocked_list(); });
  std::optional<std::optional<std::vector<blocked::BlockedDevice>>> answer = co_await std::move(ask);
  if (!answer) co_return std::string("[]");
  if (!*answer) co_return fail("channel closed");
  co_return blocked_list_json(**answer);
}

void trusted_revoke(app::AppState& state, const std::string& from_id) {
  log::info(kLog, "odebrano stały dostęp {}", from_id);
  app::with_host(state, [&](host::HostHandle& h) { h.send(host::cmd::TrustedRevoke{from_id}); });
}

rt::Awaitable<Result<std::string>> report_abuse(app::AppState& state, std::string session, std::string reason,
                                                std::string details, const ControlCells& cells,
                                                const util::Clock& clock) {
  if (remote_input_refuses(cells, clock)) {
    log::warn(kLog, "sesja {}: zgłoszenie nadużycia odrzucone - zdalne wejście", session);
    co_return fail("perm.remote_input");
  }
  log::warn(kLog, "sesja {}: zgłoszenie nadużycia ({})", session, reason);
  // Asked before the host lock is taken: the group lookup may block.
  const bool admin = platform::is_admin_user();
  auto ask = ask_host<host::BlockResult>(state, [&](host::HostHandle& h) {
    return h.report_abuse(std::move(session), std::move(reason), std::move(details), admin);
  });
  std::optional<std::optional<host::BlockResult>> answer = co_await std::move(ask);
  if (!answer || !*answer) co_return fail("host_closed");
  const host::BlockResult& r = **answer;
  co_return block_result_json(BlockResult{r.blocked, r.error});
}

rt::Awaitable<Result<void>> unblock_device(app::AppState& state, std::string from_id, const ControlCells& cells,
                                           const util::Clock& clock) {
  if (remote_input_refuses(cells, clock)) co_return fail("blocked.local_only");
  auto ask = ask_host<Result<void>>(state, [&](host::HostHandle& h) { return h.unblock_device(from_id); });
  std::optional<std::optional<Result<void>>> answer = co_await std::move(ask);
  if (!answer || !*answer) co_return fail("err.unknown");
  const Result<void>& done = **answer;
  if (done) {
    log::info(kLog, "odblokowano urządzenie {}", from_id);
    co_return Result<void>();
  }
  if (done.error().message == "remote_control") co_return fail("err.unblock_remote_control");
  log::warn(kLog, "odblokowanie {} odrzucone: {}", from_id, done.error().message);
  co_return fail("err.unknown");
}

rt::Awaitable<Result<void>> block_device(app::AppState& state, std::string from_id, std::string name,
                                         const ControlCells& cells, const util::Clock& clock) {
  if (!account::valid_device_id(from_id)) co_return fail("err.block_id");
  if (remote_input_refuses(cells, clock)) {
    log::warn(kLog, "blokada urządzenia {} odrzucona - zdalne wejście", from_id);
    co_return fail("perm.remote_input");
  }
  auto ask =
      ask_host<Result<void>>(state, [&](host::HostHandle& h) { return h.block_device(from_id, std::move(name)); });
  std::optional<std::optional<Result<void>>> answer = co_await std::move(ask);
  if (!answer || !*answer) co_return fail(host_off_error());
  const Result<void>& done = **answer;
  if (!done) {
    log::warn(kLog, "blokada urządzenia {} odrzucona: {}", from_id, done.error().message);
    co_return fail("err.unknown");
  }
  log::info(kLog, "zablokowano urządzenie {}", from_id);
  co_return Result<void>();
}

rt::Awaitable<std::string> security_sync(app::AppState& state) {
  auto ask = ask_host<host::SecurityState>(state, [](host::HostHandle& h) { return h.security_sync(); });
  std::optional<std::optional<host::SecurityState>> answer = co_await std::move(ask);
  if (answer && *answer) {
    state.security_state.set((*answer)->password_set ? app::SecurityState::yes : app::SecurityState::no);
  }
  co_return settings_view_json(state);
}

void register_device_commands(Registry& reg) {
  reg.async_task("service_update", [](Call c) -> rt::Awaitable<Answer> {
    auto update = service_update(c.app(), cells_of(c), clock_of(c));
    Result<void> done = co_await std::move(update);
    co_return null_or_error(done);
  });
  reg.async_task("host_set_alias", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("alias"));
    if (!p) co_return p.error();
    auto set = host_set_alias(*std::get<0>(*p), std::move(std::get<1>(*p)));
    Result<std::string> done = co_await std::move(set);
    co_return json_or_error(std::move(done));
  });
  reg.async_task("security_sync", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st);
    if (!p) co_return p.error();
    auto sync = security_sync(*std::get<0>(*p));
    std::string view = co_await std::move(sync);
    co_return Answer::json_text(std::move(view));
  });
  reg.async_task("trusted_list", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st);
    if (!p) co_return p.error();
    auto list = trusted_list(*std::get<0>(*p));
    Result<std::string> done = co_await std::move(list);
    co_return json_or_error(std::move(done));
  });
  reg.sync("trusted_revoke", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("fromId"));
    if (!p) return p.error();
    trusted_revoke(*std::get<0>(*p), std::get<1>(*p));
    return Answer::null();
  });
  reg.async_task("report_abuse", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("session"), key<std::string>("reason"), key<std::string>("details"));
    if (!p) co_return p.error();
    auto report = report_abuse(*std::get<0>(*p), std::move(std::get<1>(*p)), std::move(std::get<2>(*p)),
                               std::move(std::get<3>(*p)), cells_of(c), clock_of(c));
    Result<std::string> done = co_await std::move(report);
    co_return json_or_error(std::move(done));
  });
  reg.async_task("blocked_list", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st);
    if (!p) co_return p.error();
    auto list = blocked_list(*std::get<0>(*p));
    Result<std::string> done = co_await std::move(list);
    co_return json_or_error(std::move(done));
  });
  reg.sync("unreadable_lists", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::json_text(unreadable_lists_json(std::get<0>(*p)->unreadable_lists.copy()));
  });
  reg.async_task("unblock_device", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("fromId"));
    if (!p) co_return p.error();
    auto unblock = unblock_device(*std::get<0>(*p), std::move(std::get<1>(*p)), cells_of(c), clock_of(c));
    Result<void> done = co_await std::move(unblock);
    co_return null_or_error(done);
  });
  reg.async_task("block_device", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("fromId"), key<std::string>("name"));
    if (!p) co_return p.error();
    auto block = block_device(*std::get<0>(*p), std::move(std::get<1>(*p)), std::move(std::get<2>(*p)), cells_of(c),
                              clock_of(c));
    Result<void> done = co_await std::move(block);
    co_return null_or_error(done);
  });
}

}  // namespace pontra::commands
