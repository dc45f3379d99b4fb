#include "shell/core/dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/core/app.hpp"
#include "shell/core/log_target.hpp"
#include "shell/core/panic.hpp"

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
    names_.emplace_back(row->name);
  }
}

void Registry::async_task(std::string_view name, AsyncBody body) {
  if (const CommandRow* row = accept(name, Mode::async_task)) {
    table_.add(std::string(row->name), async_glue(context_, std::move(body), row->json_refusal));
    names_.emplace_back(row->name);
  }
}

Result<void> Registry::finish() const {
  if (problems_.empty()) return {};
  std::string text = "command glue outside the command table:";
  for (const std::string& p : problems_) text += " " + p + ";";
  text.pop_back();
  return fail(std::move(text));
}

}  // namespace pontra::commands
