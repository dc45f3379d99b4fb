// The glue between page calls and command bodies: argument reading with its fixed error texts, the constant
// commands, raw bodies, binary answers, tasks and the registration check against the command table.

#include <stdexcept>

#include "command_fixture.hpp"
#include "engine/rt/async.hpp"
#include "engine/util/json.hpp"
#include "shell/config/page_records.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

using commands::Answer;
using commands::Call;
using commands::key;
using commands::st;

class Dispatch : public CommandTest {
 protected:
  Dispatch() {
    // A command with unsigned, optional and boolean keys after the state, as the table's commands declare them.
    table_.add("test_args", commands::sync_glue(context(), [](Call& c) -> Answer {
                 auto p = c.obtain(st, key<std::uint32_t>("id"), key<std::optional<std::string>>("note"),
                                   key<bool>("on"), key<std::uint64_t>("at"));
                 if (!p) return p.error();
                 const auto& [state, id, note, on, at] = *p;
                 json::Value out = json::Value::object();
                 out.add("id", id);
                 out.add("note", note ? json::Value(*note) : json::Value());
                 out.add("on", on);
                 out.add("at", at);
                 return Answer::value(out);
               }));
    // A record argument, read by the settings readers: one that must be an object, one that may be an array.
    table_.add("test_record", commands::sync_glue(context(), [](Call& c) -> Answer {
                 auto p = c.obtain(commands::record("perm", config::read_consent_perm));
                 if (!p) return p.error();
                 return Answer::boolean(std::get<0>(*p).input);
               }));
    table_.add("test_record_array", commands::sync_glue(context(), [](Call& c) -> Answer {
                 auto p = c.obtain(commands::record_or_array("perm", config::read_consent_perm));
                 if (!p) return p.error();
                 return Answer::boolean(std::get<0>(*p).input && !std::get<0>(*p).files && std::get<0>(*p).diag);
               }));
  }
};

TEST_F(Dispatch, ArgumentsAreReadInOrderWithFixedErrors) {
  struct Case {
    const char* command;
    const char* args;  // nullptr: a raw body
    std::string answer;
  };
  const Case cases[] = {
      {"mock_incoming", "{}", err("command mock_incoming missing required key fromId")},
      {"mock_incoming", R"({"fromId": 1, "fromName": "x"})",
       err("invalid args `fromId` for command `mock_incoming`: invalid type: integer `1`, expected a string")},
      {"mock_incoming", nullptr,
       err("command mock_incoming expected a value for key fromId but the IPC call used a bytes payload")},
      {"mock_incoming", R"({"fromId": "1", "fromName": "x", "extra": 1})", err("err.mock_only")},
      {"mock_incoming", R"({"FromId": "1", "fromName": "x"})",
       err("command mock_incoming missing required key fromId")},
      {"mock_incoming", R"({"fromId": "1"})", err("command mock_incoming missing required key fromName")},
      {"mock_incoming", R"({"fromId": null, "fromName": 2})",
       err("invalid args `fromId` for command `mock_incoming`: invalid type: null, expected a string")},
      {"test_args", R"({"id": 4294967295, "on": false, "at": 18446744073709551615})",
       ok(R"({"at":18446744073709551615,"id":4294967295,"note":null,"on":false})")},
      {"test_args", R"({"id": 0, "note": null, "on": true, "at": 0})", ok(R"({"at":0,"id":0,"note":null,"on":true})")},
      {"test_args", R"({"id": 7, "note": "n", "on": true, "at": 1})", ok(R"({"at":1,"id":7,"note":"n","on":true})")},
      {"test_args", R"({"id": 4294967296, "on": true, "at": 0})",
       err("invalid args `id` for command `test_args`: invalid value: integer `4294967296`, expected u32")},
      {"test_args", R"({"id": -1, "on": true, "at": 0})",
       err("invalid args `id` for command `test_args`: invalid value: integer `-1`, expected u32")},
      {"test_args", R"({"id": 5.0, "on": true, "at": 0})",
       err("invalid args `id` for command `test_args`: invalid type: floating point `5.0`, expected u32")},
      {"test_args", R"({"id": "5", "on": true, "at": 0})",
       err("invalid args `id` for command `test_args`: invalid type: string \"5\", expected u32")},
      {"test_args", R"({"id": 1, "on": 1, "at": 0})",
       err("invalid args `on` for command `test_args`: invalid type: integer `1`, expected a boolean")},
      {"test_args", R"({"id": 1, "note": 3, "on": "yes", "at": 0})",
       err("invalid args `note` for command `test_args`: invalid type: integer `3`, expected a string")},
      {"test_args", R"({"id": 1, "on": true, "at": 18446744073709551616})",
       err("invalid args `at` for command `test_args`: invalid type: floating point `1.8446744073709552e19`, "
           "expected u64")},
      {"test_record", R"({"perm": {"input": true, "clipboard": false}})", ok("true")},
      {"test_record", R"({"perm": [true, false]})",
       err("invalid args `perm` for command `test_record`: invalid type: array, expected an object")},
      {"test_record", R"({"perm": {"input": true}})",
       err("invalid args `perm` for command `test_record`: missing field `clipboard`")},
      // The consent answer's permissions may also come as their flags in order; the missing ones take their
      // defaults (diag on, the rest off).
      {"test_record_array", R"({"perm": [true, false]})", ok("true")},
      {"test_record_array", R"({"perm": {"input": true, "clipboard": false}})", ok("true")},
      {"test_record_array", R"({"perm": [true]})",
       err("invalid args `perm` for command `test_record_array`: invalid length 1, expected struct Perm with at least "
           "2 elements")},
      {"test_record_array", R"({"perm": "all"})",
       err("invalid args `perm` for command `test_record_array`: invalid type: string \"all\", expected an object")},
  };
  for (const Case& c : cases) {
    const std::string answer = c.args ? call(c.command, c.args) : call_raw(c.command);
    EXPECT_EQ(answer, c.answer) << c.command << " " << (c.args ? c.args : "<raw>");
  }
}

TEST_F(Dispatch, StateMustBeManagedBeforeItsCommandsRun) {
  app::App bare({"pontra"}, app_context_);
  ui::CommandTable table;
  commands::Registry reg(table, {&bare, &cells_, &clock_});
  commands::register_commands(reg);
  ui::Invocation inv;
  inv.command = "mock_incoming";
  inv.args = json::Value::object();  // the state comes first, so its error wins over the missing keys
  EXPECT_EQ(call_in(table, std::move(inv)),
            err("state not managed for field `st` on command `mock_incoming`. You must call `.manage()` before "
                "using this command"));
}

TEST_F(Dispatch, ConstantCommandsIgnoreAnyPayload) {
  struct Case {
    const char* command;
    std::string answer;
  };
  const Case cases[] = {
      {"ax_prompt", ok("true")},
      {"admin_group", ok("true")},
      {"installed_app", ok("false")},
      {"passkey_available", ok("false")},
      {"host_in_service", ok("false")},
      {"demo_storage_probe", ok("false")},
      {"test_instance", ok("false")},
      {"demo_input", ok("false")},
      {"demo_retry", ok("false")},
      {"demo_trust", ok("false")},
      {"demo_view", ok("null")},
      {"demo_open", ok("null")},
      {"demo_module", ok("null")},
      {"demo_report", ok("null")},
      {"open_bitlocker_panel", err("unsupported")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, R"({"session": 5, "x": [1]})"), c.answer) << c.command;
    EXPECT_EQ(call_raw(c.command), c.answer) << c.command << " raw";
  }
}

TEST_F(Dispatch, RawBodyCommandsRefuseJsonWithTheirTablesText) {
  // The bodies of these commands come later; a stand-in reads the raw request the way they will.
  ui::CommandTable table;
  commands::Registry reg(table, context());
  auto body = [](Call& c) -> Answer {
    auto raw = c.raw_request();
    if (!raw) return raw.error();
    const std::string* id = (*raw)->header("x-id");
    return Answer::bytes((id ? *id : std::string("-")) + ":" + (*raw)->body);
  };
  reg.sync("rec_push", body);
  reg.sync("fmx_recv_chunk", body);
  ASSERT_TRUE(reg.finish());

  auto invocation = [](std::string name, bool raw) {
    ui::Invocation inv;
    inv.command = std::move(name);
    inv.args = json::Value::object();
    inv.raw = raw;
    if (raw) {
      inv.headers = {{"X-Id", "7"}};
      inv.body = std::string("\x00\xff", 2);
    }
    return inv;
  };
  EXPECT_EQ(call_in(table, invocation("rec_push", false)), err("raw"));
  EXPECT_EQ(call_in(table, invocation("fmx_recv_chunk", false)), err("bad_body"));
  // Binary answers reach the page as unpadded Base64 of the bytes.
  EXPECT_EQ(call_in(table, invocation("fmx_recv_chunk", true)), R"({"ok":true,"bytes":"NzoA/w"})");
}

TEST_F(Dispatch, RegistrationOutsideTheTableIsAStartError) {
  ui::CommandTable table;
  commands::Registry reg(table, context());
  reg.sync("no_such_command", [](Call&) { return Answer::null(); });
  reg.async_task("session_epoch", [](Call) -> rt::Awaitable<Answer> { co_return Answer::null(); });
  reg.sync("passkey_get", [](Call&) { return Answer::null(); });
  reg.sync("demo_view", [](Call&) { return Answer::null(); });
  auto done = reg.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "command glue outside the command table: no_such_command: not a command; session_epoch: registered as "
            "async; passkey_get: registered as sync");
  EXPECT_EQ(table.find("session_epoch"), nullptr);
  EXPECT_NE(table.find("demo_view"), nullptr);
}

TEST_F(Dispatch, TasksAnswerFromTheRuntime) {
  EXPECT_EQ(call("passkey_get", R"({"options": {"a": 1}, "prf": null})"), err("passkey.unsupported"));
  EXPECT_EQ(call("passkey_get", R"({"prf": 1})"), err("command passkey_get missing required key options"));

  table_.add("test_thread", commands::async_glue(context(), [](Call c) -> rt::Awaitable<Answer> {
               co_return Answer::value(json::Value(c.window()));
             }));
  EXPECT_EQ(call("test_thread"), ok(R"("main")"));
}

TEST_F(Dispatch, ThrowingTaskIsLoggedAndAnswered) {
  LogCapture::get().take();
  table_.add("test_throw", commands::async_glue(context(), [](Call) -> rt::Awaitable<Answer> {
               throw std::runtime_error("zepsute");
               co_return Answer::null();
             }));
  EXPECT_EQ(call("test_throw"), err("err.unknown"));
  bool logged = false;
  for (const LogRecord& r : LogCapture::get().take()) {
    logged |= r.level == log::Level::error && r.target == "app" && r.message == "PANIKA: zepsute";
  }
  EXPECT_TRUE(logged);
}

TEST_F(Dispatch, TaskWithoutRuntimeIsRefused) {
  app::App bare({"pontra"}, app_context_);
  ui::CommandTable table;
  table.add("test_task", commands::async_glue({&bare, &cells_, &clock_},
                                              [](Call) -> rt::Awaitable<Answer> { co_return Answer::null(); }));
  ui::Invocation inv;
  inv.command = "test_task";
  EXPECT_EQ(call_in(table, std::move(inv)), err("err.unknown"));
}

}  // namespace
}  // namespace pontra::test
