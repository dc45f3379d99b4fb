#pragma once

// The command glue: how one page call becomes a call of a command body and exactly one answer.
//
// A glue obtains the body's parameters in their declared order from their sources (the application state, the
// application, the calling window, a payload key or the raw request); the first one that cannot be obtained is the
// answer and the body does not run. A synchronous body runs on the main thread inside the call; an asynchronous
// one runs as a task on the application's runtime and answers when it ends.
//
//   reg.sync("mock_incoming", [](Call& c) -> Answer {
//     auto p = c.obtain(st, key<std::string>("fromId"), key<std::string>("fromName"));
//     if (!p) return p.error();
//     return Answer::error("err.mock_only");
//   });

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_reader.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/core/names.hpp"
#include "shell/ui/bridge.hpp"

namespace pontra::app {
class App;
struct AppState;
}  // namespace pontra::app

namespace pontra::commands {

struct ControlCells;

// What the glues reach besides the call: the application, the remote-input cells and the wall clock.
struct Context {
  app::App* app = nullptr;
  ControlCells* cells = nullptr;
  const util::Clock* clock = nullptr;
};

// A body's one answer: a JSON value, bytes, or an error string.
class Answer {
 public:
  // Implicit, so that a body returns a failure as it is: its message is the page's error.
  Answer(Error error) : kind_(Kind::error), text_(std::move(error.message)) {}

  static Answer null() { return json_text("null"); }
  static Answer boolean(bool b) { return json_text(b ? "true" : "false"); }
  static Answer value(const json::Value& v);
  // `text` is a complete JSON value written by native code.
  static Answer json_text(std::string text) { return Answer(Kind::json, std::move(text)); }
  static Answer bytes(std::string data) { return Answer(Kind::bytes, std::move(data)); }
  static Answer error(std::string message) { return Answer(Kind::error, std::move(message)); }

  void deliver(ui::Responder& responder) &&;

 private:
  enum class Kind { json, bytes, error };
  Answer(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Null on success, else the failure's text as the page's error.
inline Answer null_or_error(const Result<void>& done) { return done ? Answer::null() : Answer(done.error()); }
// `done`'s JSON text on success, else the failure's text as the page's error.
inline Answer json_or_error(Result<std::string> done) {
  if (!done) return Answer(std::move(done).error());
  return Answer::json_text(std::move(*done));
}

// One page call as its glue sees it.
class Call {
 public:
  Call(Context context, ui::Invocation invocation, std::string_view json_refusal = {})
      : context_(context), invocation_(std::move(invocation)), json_refusal_(json_refusal) {}

  std::string_view command() const noexcept { return invocation_.command; }
  const Context& context() const noexcept { return context_; }
  app::App& app() const noexcept { return *context_.app; }
  // The label of the calling window.
  const std::string& window() const noexcept { return invocation_.window; }

  // The application state ("st"); fails while it is not registered yet.
  Result<app::AppState*> state() const;

  // The payload value under `key` as T. A std::optional takes an absent key and null alike.
  template <class T>
  Result<T> arg(std::string_view key) const {
    constexpr bool optional = json::detail::is_optional<T>::value;
    auto found = payload_value(key, optional);
    if (!found) return fail(std::move(found).error());
    if constexpr (optional) {
      if (!*found) return T();
    }
    auto read = json::read<T>(**found);
    if (!read) return fail(invalid(key, read.error()));
    return read;
  }

  // The payload object under `key`, read by a record reader. An array (the fields by position) is handed to the
  // reader only with `arrays`; otherwise it is refused like any other value that is not an object.
  template <class Reader>
  auto record(std::string_view key, Reader reader, bool arrays = false) const
      -> std::invoke_result_t<Reader&, const json::Value&> {
    auto found = payload_value(key, false);
    if (!found) return fail(std::move(found).error());
    if (!(*found)->is_object() && !(arrays && (*found)->is_array())) {
      return fail(invalid(key, json::invalid_type(**found, "an object")));
    }
    auto read = reader(**found);
    if (!read) return fail(invalid(key, read.error()));
    return read;
  }

  // The raw request of a raw-body command: its bytes and headers. A JSON payload gets the command's refusal.
  Result<const ui::Invocation*> raw_request() const;

  // Obtains every parameter in order; the first failure is the result.
  template <class... P>
  Result<std::tuple<typename P::type...>> obtain(const P&... params) const;

 private:
  // The value under `key`; nullptr when an optional key is absent or null.
  Result<const json::Value*> payload_value(std::string_view key, bool optional) const;
  Error invalid(std::string_view key, const Error& why) const;

  Context context_;
  ui::Invocation invocation_;
  std::string_view json_refusal_;
};

// Parameter sources for `Call::obtain`.
struct StateParam {
  using type = app::AppState*;
  Result<type> get(const Call& c) const { return c.state(); }
};
inline constexpr StateParam st{};

template <class T>
struct KeyParam {
  using type = T;
  std::string_view name;
  Result<T> get(const Call& c) const { return c.arg<T>(name); }
};
template <class T>
KeyParam<T> key(std::string_view name) {
  return {name};
}

template <class Reader>
struct RecordParam {
  using type = typename std::invoke_result_t<Reader&, const json::Value&>::value_type;
  std::string_view name;
  Reader reader;
  bool arrays = false;
  Result<type> get(const Call& c) const { return c.record(name, reader, arrays); }
};
template <class Reader>
RecordParam<Reader> record(std::string_view name, Reader reader) {
  return {name, std::move(reader)};
}
// A record that may also come as an array of its fields in their declared order.
template <class Reader>
RecordParam<Reader> record_or_array(std::string_view name, Reader reader) {
  return {name, std::move(reader), true};
}

template <class... P>
Result<std::tuple<typename P::type...>> Call::obtain(const P&... params) const {
  std::optional<Error> failure;
  auto one = [&](const auto& param) {
    using T = typename std::decay_t<decltype(param)>::type;
    std::optional<T> out;
    if (failure) return out;
    auto got = param.get(*this);
    if (got) {
      out.emplace(std::move(*got));
    } else {
      failure = std::move(got).error();
    }
    return out;
  };
  // A braced list is evaluated left to right: parameters are obtained in their declared order.
  std::tuple<std::optional<typename P::type>...> got{one(params)...};
  if (failure) return fail(std::move(*failure));
  return std::apply([](auto&... o) { return std::tuple<typename P::type...>(std::move(*o)...); }, got);
}

using SyncBody = std::function<Answer(Call&)>;
// Runs as a task; it owns its call.
using AsyncBody = std::function<rt::Awaitable<Answer>(Call)>;

// Glues without the table's check, for commands outside the table (the tests' own).
ui::Command sync_glue(Context context, SyncBody body, std::string_view json_refusal = {});
ui::Command async_glue(Context context, AsyncBody body, std::string_view json_refusal = {});

// Registers glues into the shell's table. A name that is not in the command table, or a mode other than the
// table's, is refused and remembered; `finish` reports it, and the start fails.
class Registry {
 public:
  Registry(ui::CommandTable& table, Context context) : table_(table), context_(context) {}

  void sync(std::string_view name, SyncBody body);
  void async_task(std::string_view name, AsyncBody body);
  Result<void> finish() const;

  const Context& context() const noexcept { return context_; }
  // The names registered so far, in registration order.
  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  const CommandRow* accept(std::string_view name, Mode mode);

  ui::CommandTable& table_;
  Context context_;
  std::vector<std::string> problems_;
  std::vector<std::string> names_;
};

// Every built command, into `reg`; the table is the application's (shell/app/command_table.cpp).
void register_commands(Registry& reg);

}  // namespace pontra::commands
