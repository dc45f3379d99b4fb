// The unattended password and allow list from the pages, in front of a real host service: the remote-input rule,
// the guard for widening changes, the length of a password, and what reaches the settings, the disk and the host.

#include "shell/commands/unattended.hpp"

#include <gtest/gtest.h>

#include "engine/util/json.hpp"
#include "host_command_fixture.hpp"
#include "shell/commands/settings.hpp"

namespace pontra::test {
namespace {

constexpr std::string_view kIdA = "111111111";
constexpr std::string_view kIdB = "222222222";
constexpr std::string_view kIdC = "333333333";

class UnattendedCommands : public HostCommandTest {
 protected:
  UnattendedCommands() : saved_(commands::unattended_deps()) { run_host(); }
  ~UnattendedCommands() override { commands::unattended_deps() = saved_; }

  std::string password(std::string_view value_json, bool elevate = false) {
    return call("set_password", fmt::format(R"({{"password":{},"elevate":{}}})", value_json, elevate));
  }
  std::string allow(std::string_view list_json, bool elevate = false) {
    return call("set_unattended_allow", fmt::format(R"({{"list":{},"elevate":{}}})", list_json, elevate));
  }
  void set_allow(std::vector<std::string> list) {
    state().config.with([&](config::Config& c) { c.unattended_allow = std::move(list); });
  }
  std::vector<std::string> config_allow() { return state().config.copy().unattended_allow; }
  std::optional<std::string> config_hash() { return state().config.copy().unattended_password_hash; }
  // A stand-in hasher: quick, and a well-formed PHC string that does not depend on the password.
  void quick_hasher() {
    commands::unattended_deps().hash_password = [](std::string_view) -> crypto::Expected<std::string> {
      return "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$" + std::string(43, 'A');
    };
  }
  void waiting_session() {
    app::SessionInfo waiting;
    waiting.session = "s1";
    state().sessions.with([&](app::KeyedMap<app::SessionInfo>& s) { s.insert_or_assign("s1", waiting); });
  }

  commands::UnattendedDeps saved_;
};

TEST_F(UnattendedCommands, APasswordIsCheckedHashedSavedAndSentAndClearedByNullOrEmpty) {
  // Under full control a new password still meets the guard, before its length is looked at.
  cells_.full_settings_control.store(true);
  remote_input_ms_ago(1000);
  EXPECT_EQ(password(R"("abc")"), err("perm.local_only"));
  EXPECT_EQ(app_lines(), std::vector<std::string>{"nowe hasło nienadzorowane odrzucone (perm.local_only)"});
  cells_.last_remote_input_ms->store(0);

  EXPECT_EQ(password(R"("1234567")"), err("err.password_short"));
  EXPECT_FALSE(config_hash());
  // Eight characters in fourteen bytes.
  const std::string secret = "zażółćąę";
  ASSERT_EQ(secret.size(), 14u);
  EXPECT_EQ(password("\"" + secret + "\""), ok("null"));
  const std::optional<std::string> hash = config_hash();
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_TRUE(host_security().password_set);
  // The hash is kept in the identity record and approved in the access record; the password nowhere.
  const std::string approved = slurp(dir_ / "access.json");
  EXPECT_NE(approved.find(*hash), std::string::npos) << approved;
  for (std::string_view file : {"config.json", "identity.json", "access.json"}) {
    EXPECT_EQ(slurp(dir_ / file).find(secret), std::string::npos) << file;
  }
  for (const LogRecord& r : LogCapture::get().take()) EXPECT_EQ(r.message.find(secret), std::string::npos);

  EXPECT_EQ(password("null"), ok("null"));
  EXPECT_FALSE(config_hash());
  EXPECT_FALSE(host_security().password_set);
  EXPECT_EQ(slurp(dir_ / "access.json").find("$argon2id$"), std::string::npos);

  quick_hasher();
  EXPECT_EQ(password(R"("dwanascie12")"), ok("null"));
  EXPECT_TRUE(host_security().password_set);
  EXPECT_EQ(password(R"("")"), ok("null"));
  EXPECT_FALSE(config_hash());
  EXPECT_FALSE(host_security().password_set);
}

TEST_F(UnattendedCommands, AFailedHashStoresAndSendsNothing) {
  quick_hasher();
  ASSERT_EQ(password(R"("pierwsze-haslo")"), ok("null"));
  const std::optional<std::string> before = config_hash();
  const std::string saved = slurp(dir_ / "access.json");
  app_lines();

  for (bool empty : {false, true}) {
    commands::unattended_deps().hash_password = [empty](std::string_view) -> crypto::Expected<std::string> {
      if (empty) return std::string();
      return crypto::failure("no random source");
    };
    EXPECT_EQ(password(R"("drugie-haslo")"), err("err.unknown"));
    EXPECT_EQ(config_hash(), before);
    EXPECT_EQ(slurp(dir_ / "access.json"), saved);
    EXPECT_EQ(app_lines().size(), 1u);
  }
  // The host kept the first password: clearing it is the only change it saw since.
  EXPECT_TRUE(host_security().password_set);
}

TEST_F(UnattendedCommands, RemoteInputRefusesUnlessFullControlAndThenOnlyNarrowing) {
  quick_hasher();
  struct Row {
    std::uint64_t ms_ago;
    bool full_control;
    bool elevate;
    std::string_view command;  // "password" or "allow"
    std::string_view value;    // the JSON argument
    std::string_view answer;   // the error; empty: success
    std::string_view warning;  // empty: none
  };
  const std::string from = fmt::format(R"(["{}","{}"])", kIdA, kIdB);
  const std::string narrower = fmt::format(R"(["{}"])", kIdB);
  const std::string wider = fmt::format(R"(["{}","{}"])", kIdA, kIdC);
  const std::vector<Row> rows = {
      {2400, false, false, "password", "null", "perm.local_only",
       "zmiana hasła nienadzorowanego odrzucona - zdalne wejście"},
      {2400, false, true, "allow", narrower, "perm.local_only", "zmiana listy dozwolonych odrzucona - zdalne wejście"},
      {2600, false, false, "password", R"("nowe-haslo")", "", ""},
      {2600, false, true, "allow", wider, "", ""},
      {1000, true, false, "password", "null", "", ""},
      {1000, true, true, "allow", narrower, "", ""},
      {1000, true, true, "password", R"("nowe-haslo")", "perm.local_only",
       "nowe hasło nienadzorowane odrzucone (perm.local_only)"},
      {1000, true, false, "allow", wider, "perm.local_only", "poszerzenie listy dozwolonych odrzucone (perm.local_only)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{} {} after {} ms, full control {}", r.command, r.value, r.ms_ago, r.full_control));
    set_allow({std::string(kIdA), std::string(kIdB)});
    state().config.with([](config::Config& c) { c.unattended_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$x$y"; });
    const config::Config before = state().config.copy();
    cells_.full_settings_control.store(r.full_control);
    remote_input_ms_ago(r.ms_ago);
    app_lines();
    const std::string answer = r.command == "password" ? password(r.value, r.elevate) : allow(r.value, r.elevate);
    if (r.answer.empty()) {
      EXPECT_TRUE(answer.starts_with(R"({"ok":true)")) << answer;
      EXPECT_NE(state().config.copy(), before);
    } else {
      EXPECT_EQ(answer, err(r.answer));
      EXPECT_EQ(state().config.copy(), before);
    }
    const std::vector<std::string> lines = app_lines();
    if (r.warning.empty()) {
      for (const std::string& line : lines) EXPECT_EQ(line.find("odrzucon"), std::string::npos) << line;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{std::string(r.warning)});
    }
  }
}

TEST_F(UnattendedCommands, OnlyAWiderListMeetsTheGuard) {
  // A waiting session: the guard refuses every change it is asked about.
  waiting_session();
  const std::string a(kIdA), b(kIdB), c(kIdC);
  struct Row {
    std::vector<std::string> from;
    std::vector<std::string> to;
    bool widens;
  };
  const std::vector<Row> rows = {
      {{a, b}, {b}, false},  {{a, b}, {b, a}, false}, {{a, b}, {a, b}, false}, {{a, b}, {a, c}, true},
      {{a, b}, {}, true},    {{}, {a}, false},        {{}, {a, b, c}, false},
  };
  for (const Row& r : rows) {
    set_allow(r.from);
    json::Writer w;
    w.value(r.to);
    const std::string answer = allow(std::move(w).take());
    SCOPED_TRACE(answer);
    if (r.widens) {
      EXPECT_EQ(answer, err("err.access_after_session"));
      EXPECT_EQ(config_allow(), r.from);
    } else {
      EXPECT_TRUE(answer.starts_with(R"({"ok":true)"));
      EXPECT_EQ(config_allow(), r.to);
    }
  }
}

TEST_F(UnattendedCommands, TheListIsNormalisedSavedSentAndAnsweredAsTheSettingsView) {
  set_allow({std::string(kIdA)});
  EXPECT_EQ(allow(R"(["111111111", "ktoś z błędem"])"), err("err.allow_entry"));
  EXPECT_EQ(config_allow(), std::vector<std::string>{std::string(kIdA)});
  app_lines(true);

  const std::string answer = allow(R"(["111-111-111; Ala@Example.COM\n 222 222 222", "ala@example.com"])");
  const std::vector<std::string> expected = {std::string(kIdA), "ala@example.com", std::string(kIdB)};
  EXPECT_EQ(config_allow(), expected);
  EXPECT_EQ(answer, ok(commands::settings_view_json(state())));
  auto view = json::parse(commands::settings_view_json(state()));
  ASSERT_TRUE(view);
  EXPECT_EQ(json::write(*view->find("unattended_allow")), R"(["111111111","ala@example.com","222222222"])");
  EXPECT_EQ(host_security().unattended_allow, expected);
  EXPECT_NE(slurp(dir_ / "config.json").find("ala@example.com"), std::string::npos);
  EXPECT_NE(slurp(dir_ / "access.json").find("ala@example.com"), std::string::npos);
  const std::vector<std::string> lines = app_lines(true);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "lista dozwolonych (dostęp nienadzorowany): 3 wpisów"), lines.end());
}

}  // namespace
}  // namespace pontra::test
