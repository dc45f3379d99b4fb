#include "shell/commands/dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/core/app.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/core/panic.hpp"
#include "shell/clipx/offers.hpp"
#include "shell/clipx/receive.hpp"
#include "shell/clipx/text_image.hpp"
#include "shell/commands/access.hpp"
#include "shell/commands/account.hpp"
#include "shell/commands/bitlocker.hpp"
#include "shell/commands/constants.hpp"
#include "shell/commands/desktop.hpp"
#include "shell/commands/devices.hpp"
#include "shell/commands/finance.hpp"
#include "shell/commands/guards.hpp"
#include "shell/commands/ink.hpp"
#include "shell/commands/invites.hpp"
#include "shell/commands/journal.hpp"
#include "shell/commands/log_target.hpp"
#include "shell/commands/passkey.hpp"
#include "shell/commands/secrets.hpp"
#include "shell/commands/service_security.hpp"
#include "shell/commands/session_answers.hpp"
#include "shell/commands/session_control.hpp"
#include "shell/commands/settings.hpp"
#include "shell/commands/status_network.hpp"
#include "shell/commands/trust.hpp"
#include "shell/commands/unattended.hpp"
#include "shell/commands/updater.hpp"
#include "shell/commands/viewer_windows.hpp"
#include "shell/deeplink/deeplink.hpp"
#include "shell/fmx/listing.hpp"
#include "shell/fmx/receive.hpp"
#include "shell/fmx/send.hpp"
#include "shell/problem/package.hpp"
#include "shell/problem/saves.hpp"
#include "shell/rec/rec.hpp"
#include "shell/thumbs/thumbs.hpp"

namespace pontra::commands {
namespace {

// A body that throws has failed in a way nobody planned for: it is logged like any other panic, and the page gets
// the generic error instead of waiting for an answer that never comes.
void answer_panic(ui::Responder& responder, std::string_view what) {
  log::error(kLog, "PANIKA: {}", what);
  responder.reject("err.unknown");
}

rt::Awaitable<void> run_task(AsyncBody body, Call call, ui::Responder responder) {
  try {
    Answer answer = co_await body(std::move(call));
    std::move(answer).deliver(responder);
  } catch (const boost::system::system_error& e) {
    // The runtime's stop cancels the task; the dropped responder answers for it.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    answer_panic(responder, e.what());
  } catch (const std::exception& e) {
    answer_panic(responder, e.what());
  } catch (...) {
    answer_panic(responder, "unknown exception");
  }
}

}  // namespace

Answer Answer::value(const json::Value& v) { return json_text(json::write(v)); }

void Answer::deliver(ui::Responder& responder) && {
  switch (kind_) {
    case Kind::json:
      responder.resolve_json(text_);
      break;
    case Kind::bytes:
      responder.resolve_bytes(text_);
      break;
    case Kind::error:
      responder.reject(text_);
      break;
  }
}

Result<app::AppState*> Call::state() const {
  if (app::AppState* s = context_.app ? context_.app->state() : nullptr) return s;
  return fail(fmt::format(
      "state not managed for field `st` on command `{}`. You must call `.manage()` before using this command",
      command()));
}

Result<const json::Value*> Call::payload_value(std::string_view key, bool optional) const {
  if (invocation_.raw) {
    return fail(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command(), key));
  }
  const json::Value* v = invocation_.args.find(key);
  if (!v && !optional) return fail(fmt::format("command {} missing required key {}", command(), key));
  if (v && v->is_null() && optional) return nullptr;
  return v;
}

Error Call::invalid(std::string_view key, const Error& why) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command(), why.message));
}

Result<const ui::Invocation*> Call::raw_request() const {
  if (!invocation_.raw) return fail(std::string(json_refusal_.empty() ? "bad_body" : json_refusal_));
  return &invocation_;
}

ui::Command sync_glue(Context context, SyncBody body, std::string_view json_refusal) {
  return [context, body = std::move(body), json_refusal](ui::Invocation inv, ui::Responder responder) {
    Call call(context, std::move(inv), json_refusal);
    body(call).deliver(responder);
  };
}

ui::Command async_glue(Context context, AsyncBody body, std::string_view json_refusal) {
  return [context, body = std::move(body), json_refusal](ui::Invocation inv, ui::Responder responder) {
    rt::Runtime* runtime = context.app ? context.app->runtime() : nullptr;
    if (!runtime) {
      log::error(kLog, "polecenie {}: brak środowiska zadań", inv.command);
      return responder.reject("err.unknown");
    }
    // The task handle is dropped: nothing here waits for the task or cancels it.
    runtime->spawn(run_task(body, Call(context, std::move(inv), json_refusal), std::move(responder)));
  };
}

const CommandRow* Registry::accept(std::string_view name, Mode mode) {
  const CommandRow* row = find_command_row(name);
  if (!row) {
    problems_.push_back(fmt::format("{}: not a command", name));
  } else if (row->mode != mode) {
    problems_.push_back(fmt::format("{}: registered as {}", name, mode == Mode::sync ? "sync" : "async"));
    row = nullptr;
  }
  return row;
}

void Registry::sync(std::string_view name, SyncBody body) {
  if (const CommandRow* row = accept(name, Mode::sync)) {
    table_.add(std::string(row->name), sync_glue(context_, std::move(body), row->json_refusal));
  }
}

void Registry::async_task(std::string_view name, AsyncBody body) {
  if (const CommandRow* row = accept(name, Mode::async_task)) {
    table_.add(std::string(row->name), async_glue(context_, std::move(body), row->json_refusal));
  }
}

Result<void> Registry::finish() const {
  if (problems_.empty()) return {};
  std::string text = "command glue outside the command table:";
  for (const std::string& p : problems_) text += " " + p + ";";
  text.pop_back();
  return fail(std::move(text));
}

void register_commands(Registry& reg) {
  register_constant_commands(reg);
  register_guard_commands(reg);
  register_ink_commands(reg);
  register_trust_commands(reg);
  register_session_control_commands(reg);
  register_session_answer_commands(reg);
  register_viewer_window_commands(reg);
  register_status_network_commands(reg);
  register_settings_commands(reg);
  register_service_security_commands(reg);
  register_access_commands(reg);
  register_unattended_commands(reg);
  register_account_commands(reg);
  register_device_commands(reg);
  register_secret_commands(reg);
  register_passkey_commands(reg);
  register_journal_commands(reg);
  register_finance_commands(reg);
  register_bitlocker_commands(reg);
  register_updater_commands(reg);
  register_invite_commands(reg);
  deeplink::register_deep_link_commands(reg);
  register_desktop_commands(reg);
  clipx::register_clipx_offer_commands(reg);
  clipx::register_clipx_text_image_commands(reg);
  clipx::register_clipx_receive_commands(reg);
  fmx::register_fmx_receive_commands(reg);
  fmx::register_fmx_send_commands(reg);
  fmx::register_fmx_listing_commands(reg);
  thumbs::register_thumb_commands(reg);
  problem::register_report_file_commands(reg);
  problem::register_problem_commands(reg);
  rec::register_rec_commands(reg);
}

}  // namespace pontra::commands

namespace pontra::app {

void invoke_handler(App& app, ui::CommandTable& commands) {
  commands::Registry reg(commands, {&app, &commands::control_cells(), &util::system_clock()});
  commands::register_commands(reg);
  if (auto ok = reg.finish(); !ok) panic(ok.error().message);
}

}  // namespace pontra::app
