// The secret and passkey commands: name checks through the real table (on the blocking pool), the sign-in guard
// on password names and on the account with its same-e-mail exception, and the passkey answers by caller and prf.

#include "shell/commands/secrets.hpp"

#include <stdlib.h>

#include <fstream>

#include "command_fixture.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/passkey.hpp"
#include "shell/core/app_state.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

using Wall = util::Clock::wall_time_point;
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

class SecretCommands : public CommandTest {
 protected:
  SecretCommands() {
    clock_.set_wall(Wall(std::chrono::milliseconds(kNowMs)));
    std::ofstream(dir_ / "machine-id") << "id\n";
    place_.files = secrets::SecretFiles{dir_ / "data", "pontra-test", secrets::Binding{dir_ / "machine-id", 1000}};
    LogCapture::get().take();
  }
  void remote_input() { cells_.last_remote_input_ms->store(kNowMs - 100); }
  void add_session() {
    state().sessions.with([&](auto& s) {
      app::SessionInfo info;
      info.session = "s1";
      s.emplace("s1", std::move(info));
    });
  }
  std::string get(std::string_view name) {
    auto r = commands::secret_get(state(), cells_, clock_, place_, name);
    if (!r) return "error " + r.error().message;
    return r->value_or("<null>");
  }
  std::string set(std::string_view name, const std::string& value) {
    auto r = commands::secret_set(state(), cells_, clock_, place_, name, value);
    return r ? "ok" : r.error().message;
  }
  static std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const LogRecord& r : LogCapture::get().take()) {
      if (r.level == log::Level::warn) out.push_back(r.target + ": " + r.message);
    }
    return out;
  }

  secrets::SecretPlace place_;  // no bus: the file alone
};

TEST_F(SecretCommands, NamesThroughTheTable) {
  // The commands reach the keyring of this process's bus; here there is none, so they use the data folder's file.
  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = bus ? bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a-b")}) {
    std::string args = json::write(json::Value(json::Object{{"name", json::Value(bad)}}));
    EXPECT_EQ(call("secret_get", args), err("err.unknown")) << bad;
    EXPECT_EQ(call("secret_del", args), err("err.unknown")) << bad;
  }
  const std::string name(64, 'n');
  const std::string named = R"({"name":")" + name + R"("})";
  EXPECT_EQ(call("secret_get", named), ok("null"));
  EXPECT_EQ(call("secret_set", R"({"name":")" + name + R"(","value":"v\n1"})"), ok("null"));
  EXPECT_EQ(call("secret_get", named), ok(R"("v\n1")"));
  EXPECT_EQ(call("secret_del", named), ok("null"));
  EXPECT_EQ(call("secret_get", named), ok("null"));
  EXPECT_EQ(call("secret_del", R"({"name":"nowhere"})"), ok("null"));
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

TEST_F(SecretCommands, PasswordNamesNeedTheLocalUser) {
  ASSERT_EQ(set("acc_pw_x", "pw"), "ok");
  ASSERT_EQ(set("pw_host", "conn"), "ok");
  add_session();
  EXPECT_EQ(get("acc_pw_x"), "error err.signin_after_session");
  EXPECT_EQ(warnings(), std::vector<std::string>{"app: pęk kluczy: odczyt hasła odrzucony (err.signin_after_session)"});
  EXPECT_EQ(set("unatt_pw_12", "pw"), "err.signin_after_session");
  EXPECT_EQ(warnings(), std::vector<std::string>{"app: pęk kluczy: zapis hasła odrzucony (err.signin_after_session)"});
  EXPECT_EQ(get("pw_host"), "conn");
  EXPECT_TRUE(commands::secret_del(place_, "acc_pw_x"));
  state().sessions.with([](auto& s) { s.clear(); });
  EXPECT_EQ(get("acc_pw_x"), "<null>");
  // The guard comes before the name check: a bad password name is refused as a password.
  remote_input();
  EXPECT_EQ(get("acc_pw_-"), "error perm.local_only");
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(SecretCommands, AccountDuringRemoteInput) {
  const std::string before = R"({"email":"a@example.com","name":"A"})";
  remote_input();
  EXPECT_EQ(set("account", before), "perm.local_only");  // nothing stored
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"app: konto: logowanie na tym komputerze odrzucone (perm.local_only)"});
  cells_.last_remote_input_ms->store(0);
  ASSERT_EQ(set("account", before), "ok");
  remote_input();
  const std::string refreshed = R"({"email":"a@example.com","name":"B"})";
  EXPECT_EQ(set("account", refreshed), "ok");
  EXPECT_EQ(get("account"), refreshed);
  EXPECT_EQ(set("account", R"({"email":"b@example.com"})"), "perm.local_only");
  EXPECT_EQ(set("account", R"({"email":"A@example.com"})"), "perm.local_only");
  EXPECT_EQ(set("account", "not json"), "perm.local_only");
  EXPECT_EQ(get("account"), refreshed);
  // Other names are not guarded.
  EXPECT_EQ(set("trusted", "t"), "ok");
  EXPECT_EQ(commands::account_email(R"({"email":7})"), std::nullopt);
  EXPECT_EQ(commands::account_email(R"(["email"])"), std::nullopt);
}

TEST_F(SecretCommands, FileFailuresAreAnswered) {
  ASSERT_EQ(set("a", "1"), "ok");
  std::ofstream(dir_ / "data" / ".vault-pontra-test.key", std::ios::trunc) << std::string(31, 'x');
  EXPECT_EQ(get("a"), "error niezgodny podpis pliku sekretów");
  EXPECT_EQ(set("a", "2"), "niezgodny podpis pliku sekretów");
  EXPECT_EQ(commands::secret_del(place_, "a").error().message, "niezgodny podpis pliku sekretów");
}

TEST_F(SecretCommands, Passkeys) {
  struct Case {
    const char* window;
    const char* command;
    const char* args;
    const char* answer;
    bool logged;
  } cases[] = {
      {"main", "passkey_create", R"({"options":{"a":1}})", "passkey.unsupported", false},
      {"viewer-7", "passkey_create", R"({"options":null})", "passkey.unsupported", true},
      {"viewer-7", "passkey_get", R"({"options":{},"prf":"+/"})", "passkey.unsupported", true},
      {"main", "passkey_get", R"({"options":{}})", "passkey.unsupported", false},
      {"main", "passkey_get", R"({"options":{},"prf":null})", "passkey.unsupported", false},
      {"main", "passkey_get", R"({"options":{},"prf":""})", "passkey.unsupported", false},
      {"main", "passkey_get", R"({"options":{},"prf":"AQI"})", "passkey.unsupported", false},
      {"main", "passkey_get", R"({"options":{},"prf":"AQI=="})", "passkey.unsupported", false},
      {"main", "passkey_get", R"({"options":{},"prf":"a+b"})", "passkey: zły prf", false},
      {"main", "passkey_get", R"({"options":{},"prf":"ab/c"})", "passkey: zły prf", false},
      {"main", "passkey_get", R"({"options":{},"prf":"AQJ"})", "passkey: zły prf", false},
      {"main", "passkey_get", R"({"options":{},"prf":"A"})", "passkey: zły prf", false},
  };
  for (const Case& c : cases) {
    ui::Invocation inv;
    inv.window = c.window;
    inv.command = c.command;
    inv.args = *json::parse(c.args);
    EXPECT_EQ(call_in(table_, std::move(inv)), err(c.answer)) << c.command << " " << c.args;
    auto logged = warnings();
    if (c.logged) {
      EXPECT_EQ(logged, std::vector<std::string>{std::string("app: klucz dostępu: wywołanie z okna ") + c.window +
                                                 " odrzucone"});
    } else {
      EXPECT_TRUE(logged.empty()) << c.args;
    }
  }
  EXPECT_TRUE(commands::passkey_window_check("main"));
  EXPECT_EQ(commands::passkey_window_check("Main").error().message, "passkey.unsupported");
}

}  // namespace
}  // namespace pontra::test
