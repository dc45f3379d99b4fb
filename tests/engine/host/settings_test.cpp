#include <gtest/gtest.h>

#include "engine/platform/platform.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"
#include "host_bench.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

using namespace std::chrono_literals;
namespace sc = session::session_cmd;

std::uint64_t reregistrations(const HostState& s) { return s.signal_config.reconnect.receiver().get(); }

std::vector<std::string> allow_list(const HostState& s) {
  std::lock_guard lock(s.signal_config.unattended_allow->mu);
  return s.signal_config.unattended_allow->value.list;
}

std::string computer_name(const HostState& s) {
  std::lock_guard lock(s.signal_config.name->mu);
  return s.signal_config.name->value;
}

// Each settings command: what it leaves in the state and the one line it logs, or none.
TEST(HostSettings, EachCommandSetsItsMemberAndLogsItsLine) {
  struct Case {
    std::function<HostCmd()> command;
    std::function<bool(const HostState&)> applied;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {[] { return cmd::SetOwnDeviceFiles{false}; }, [](const HostState& s) { return !s.own_device_files; },
       {"kopiowanie plikow z tego komputera na moje urzadzenia: wylaczone"}},
      {[] { return cmd::SetKeepAwake{false}; },
       [](const HostState& s) { return !s.keep_awake && json::write(s.host_settings) == R"({"keep_awake":false})"; },
       {}},
      {[] { return cmd::SetConsole{true}; }, [](const HostState& s) { return s.cells.console_allowed->load(); },
       {"konsola polecen na tym komputerze: wlaczona"}},
      {[] { return cmd::SetForceRelay{true}; }, [](const HostState& s) { return s.force_relay; },
       {"zawsze przez serwer posredniczacy: true (od nastepnego polaczenia, trwajace sesje bez zmian)"}},
      {[] { return cmd::SetForceRelay{false}; }, [](const HostState& s) { return !s.force_relay; }, {}},
      {[] { return cmd::SetCameraUnattended{true}; }, [](const HostState& s) { return s.camera_unattended; },
       {"kamera w sesjach bez nadzoru: dozwolona"}},
      {[] { return cmd::SetCameraUnattended{false}; }, [](const HostState& s) { return !s.camera_unattended; },
       {"kamera w sesjach bez nadzoru: tylko za zgoda"}},
      {[] { return cmd::SetClipSync{false, true}; },
       [](const HostState& s) { return !s.clip_send && s.clip_receive; },
       {"schowek tego komputera: wysylanie false, przyjmowanie true"}},
      {[] { return cmd::SetOwnDevicesNoPassword{true}; }, [](const HostState& s) { return s.own_devices_no_password; },
       {"dostep bez hasla z moich urzadzen: wlaczony"}},
      {[] { return cmd::SetMaskPasswords{true}; }, [](const HostState& s) { return s.mask_passwords; }, {}},
      {[] { return cmd::SetMaskOwn{true}; }, [](const HostState& s) { return s.mask_own; },
       {"zaslanianie hasel przy moich urzadzeniach: true"}},
      {[] { return cmd::SetIdleProtection{3599s, true}; },
       [](const HostState& s) { return s.idle_limit == 3599s && s.lock_after_last; },
       {"ochrona sesji: rozlaczenie po bezczynnosci 59 min, blokada po sesji true"}},
      {[] { return cmd::SetInviteOnly{true, false}; },
       [](const HostState& s) { return s.signal_config.invite_only->load() && reregistrations(s) == 1; },
       {"ochrona ID (tylko zaproszenia i moje urzadzenia): wlaczona"}},
      {[] { return cmd::SetInviteOnly{false, true}; }, [](const HostState& s) { return reregistrations(s) == 0; },
       {}},
      {[] { return cmd::SetAllowList{{"123-456-789", "Jan@Firma.pl"}}; },
       [](const HostState& s) { return allow_list(s) == std::vector<std::string>{"123456789", "jan@firma.pl"}; },
       {"lista dozwolonych (dostep nienadzorowany): 2 wpisow"}},
      {[] { return cmd::SetFinanceList{"list", "sig", "key"}; }, [](const HostState& s) { return !s.finance_list; },
       {"ochrona bankowa: lista domen odrzucona"}},
      {[] { return cmd::SetPasswordHash{std::nullopt}; }, [](const HostState&) { return true; }, {}},
  };
  for (const Case& c : cases) {
    HostBench b;
    auto inbox = b.add("s1", "111", phase::Active{});
    HostCmd command = c.command();
    const std::size_t kind = command.kind();
    host_handle_cmd(b.s, std::move(command), b.now());
    EXPECT_TRUE(c.applied(b.s)) << "kind " << kind;
    EXPECT_EQ(b.logged(), c.lines) << "kind " << kind;
  }
}

TEST(HostSettings, AllowListRefusalKeepsTheListAndLogsOnlyTheLength) {
  HostBench b;
  host_handle_cmd(b.s, cmd::SetAllowList{{"123456789"}}, b.now());
  (void)b.logged();
  std::string many;
  for (int i = 0; i < 201; ++i) many += std::to_string(100000000 + i) + ",";
  const struct {
    std::string item;
    std::size_t chars;
  } cases[] = {{"123456789, zażółć@firma", 12}, {many, 8}};
  for (const auto& c : cases) {
    host_handle_cmd(b.s, cmd::SetAllowList{{c.item}}, b.now());
    EXPECT_EQ(allow_list(b.s), std::vector<std::string>{"123456789"});
    const auto lines = b.logged();
    EXPECT_EQ(lines, std::vector<std::string>{"lista dozwolonych odrzucona - zly wpis (" + std::to_string(c.chars) +
                                              " znakow), zostaje dotychczasowa"});
  }
}

TEST(HostSettings, AChangedAllowListAsksForRegistrationOnlyAfterOne) {
  HostBench b;
  host_handle_cmd(b.s, cmd::SetAllowList{{"123456789"}}, b.now());
  EXPECT_EQ(reregistrations(b.s), 0u) << "the first registration carries the list";
  {
    std::lock_guard lock(b.s.signal_config.unattended_allow->mu);
    b.s.signal_config.unattended_allow->value.sent = std::vector<std::string>{"123456789"};
  }
  host_handle_cmd(b.s, cmd::SetAllowList{{"123 456 789"}}, b.now());
  EXPECT_EQ(reregistrations(b.s), 0u) << "the same entries";
  host_handle_cmd(b.s, cmd::SetAllowList{{"123456789, jan@firma.pl"}}, b.now());
  EXPECT_EQ(reregistrations(b.s), 1u);
}

TEST(HostSettings, ProtectionRetryRegistersAgainOnlyWhileUnconfirmed) {
  HostBench b;
  host_handle_cmd(b.s, cmd::SetInviteOnly{true, false}, b.now());
  ASSERT_EQ(reregistrations(b.s), 1u);
  (void)b.logged();
  host_handle_cmd(b.s, cmd::SetInviteOnly{true, true}, b.now());
  EXPECT_EQ(reregistrations(b.s), 1u);
  b.s.invite_only_unconfirmed = true;
  host_handle_cmd(b.s, cmd::SetInviteOnly{true, false}, b.now());
  EXPECT_EQ(reregistrations(b.s), 1u) << "the usual form does not retry";
  host_handle_cmd(b.s, cmd::SetInviteOnly{true, true}, b.now());
  EXPECT_EQ(reregistrations(b.s), 2u);
  EXPECT_EQ(b.logged(), std::vector<std::string>{"ochrona ID: ponowna rejestracja (serwer jej nie potwierdzil)"});
}

TEST(HostSettings, SessionsHearConsoleCameraAndClipboardChanges) {
  HostBench b;
  auto plain = b.add("plain", "1", phase::Active{});
  auto waiting = b.add("waiting", "2", phase::AwaitHello{});
  auto attended = b.add("attended", "3", phase::Active{});
  b.s.sessions.at("attended").accepted_at_computer = true;
  auto consented = b.add("consented", "4", phase::Active{});
  b.s.sessions.at("consented").basis_not_unattended = true;
  auto ticket = b.add("ticket", "5", phase::Active{});
  b.s.sessions.at("ticket").help_ticket = HelpTicketUse{"t", 1};

  host_handle_cmd(b.s, cmd::SetConsole{false}, b.now());
  host_handle_cmd(b.s, cmd::SetCameraUnattended{true}, b.now());
  host_handle_cmd(b.s, cmd::SetClipSync{true, false}, b.now());

  const struct {
    rt::Receiver<session::SessionCmd>* inbox;
    bool camera;
  } cases[] = {{&plain, true}, {&waiting, true}, {&attended, false}, {&consented, false}, {&ticket, false}};
  for (const auto& c : cases) {
    auto cmds = HostBench::drain(*c.inbox);
    ASSERT_EQ(cmds.size(), 3u);
    const auto& close = std::get<sc::ConsoleClose>(cmds[0]);
    EXPECT_EQ(close.reason, "disabled");
    EXPECT_FALSE(close.id);
    EXPECT_EQ(std::get<sc::CameraUnattended>(cmds[1]).allowed, c.camera);
    const auto& clip = std::get<sc::ClipPolicy>(cmds[2]);
    EXPECT_TRUE(clip.send);
    EXPECT_FALSE(clip.receive);
  }
  const auto events = b.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(std::get<event::ConsoleAllowed>(events[0]).on);
  EXPECT_FALSE(b.s.cells.console_allowed->load());

  host_handle_cmd(b.s, cmd::SetConsole{true}, b.now());
  EXPECT_TRUE(HostBench::drain(plain).empty()) << "switching on closes nothing";
}

struct FinanceBench : HostBench {
  FinanceBench() {
    s.deps.platform.privacy_apply = [this](const platform::PrivacySettings& p) { applied.push_back(p); };
  }
  std::optional<PrivacyStore> file() const {
    auto r = read_privacy_store(dir / "privacy.json");
    if (!r) return std::nullopt;
    return *r;
  }
  void load() { host_handle_cmd(s, cmd::LoadPrivacyStore{(dir / "privacy.json").string()}, now()); }
  pontra::test::TempDir dir;
  std::vector<platform::PrivacySettings> applied;
};

TEST(HostFinance, WeakeningWaitsForTheRunningSessionsToEnd) {
  struct Case {
    bool on_before, own_before;
    bool session;
    bool on, own;
    bool applied;
  };
  const Case cases[] = {
      {true, false, true, false, false, false},  // protection off during a session
      {true, false, true, true, true, true},     // stronger during a session
      {true, false, false, false, false, true},  // off with no session
      {false, false, true, false, false, true},  // already off
      {true, true, true, true, false, false},    // the own-devices half off during a session
  };
  for (const Case& c : cases) {
    FinanceBench b;
    b.load();
    b.s.finance_on = c.on_before;
    b.s.finance_own = c.own_before;
    auto waiting = b.add("s0", "0", phase::AwaitConsent{});
    std::optional<rt::Receiver<session::SessionCmd>> inbox;
    if (c.session) inbox = b.add("s1", "111", phase::Active{});
    (void)b.logged();
    host_handle_cmd(b.s, cmd::SetFinance{c.on, c.own}, b.now());
    const auto lines = b.logged();
    if (c.applied) {
      EXPECT_EQ(b.s.finance_on, c.on);
      EXPECT_EQ(b.s.finance_own, c.own);
      EXPECT_EQ(b.file(), (PrivacyStore{c.on, c.own, false, std::nullopt}));
      EXPECT_EQ(lines, std::vector<std::string>{std::string("ochrona bankowa: ") + (c.on ? "wlaczona" : "wylaczona") +
                                                ", przed moimi urzadzeniami " + (c.own ? "true" : "false")});
    } else {
      EXPECT_EQ(b.s.finance_on, c.on_before);
      EXPECT_EQ(b.s.finance_own, c.own_before);
      EXPECT_FALSE(b.file());
      EXPECT_EQ(lines, std::vector<std::string>{"ochrona bankowa: wylaczenie odrzucone - trwa sesja pontra"});
    }
  }
}

TEST(HostFinance, SavedOnlyOnceTheFileIsNamed) {
  FinanceBench b;
  host_handle_cmd(b.s, cmd::SetFinance{false, false}, b.now());
  host_handle_cmd(b.s, cmd::SetMaskOwn{true}, b.now());
  EXPECT_FALSE(std::filesystem::exists(b.dir / "privacy.json"));

  b.load();
  EXPECT_EQ(b.s.privacy_store_path, b.dir / "privacy.json");
  EXPECT_FALSE(b.s.finance_on) << "a missing file changes nothing";
  EXPECT_TRUE(b.s.mask_own);
  EXPECT_FALSE(std::filesystem::exists(b.dir / "privacy.json"));

  host_handle_cmd(b.s, cmd::SetMaskOwn{false}, b.now());
  EXPECT_EQ(b.file(), (PrivacyStore{false, false, false, std::nullopt}));
}

TEST(HostFinance, TheFileSetsTheProtectionAndAListTheCheckKeeps) {
  struct Case {
    std::optional<std::string> complaint;  // none: the check takes the list
    bool seam;
    bool kept;
  };
  const Case cases[] = {{std::nullopt, true, true}, {"old", true, true}, {"bad_sig", true, false}, {{}, false, false}};
  for (const Case& c : cases) {
    FinanceBench b;
    if (c.seam) {
      b.s.deps.finance_list_update = [&c](std::string_view, std::string_view, std::string_view) -> Result<std::uint64_t> {
        if (c.complaint) return fail(*c.complaint);
        return 7;
      };
    }
    const std::array<std::string, 3> before{"a", "b", "c"};
    b.s.finance_list = before;
    const std::array<std::string, 3> stored{"list", "sig", "key"};
    pontra::test::put(b.dir / "privacy.json", privacy_store_json(PrivacyStore{false, true, true, stored}));
    (void)b.logged();
    b.load();
    EXPECT_FALSE(b.s.finance_on);
    EXPECT_TRUE(b.s.finance_own);
    EXPECT_TRUE(b.s.mask_own);
    EXPECT_EQ(b.s.finance_list, c.kept ? stored : before);
    EXPECT_EQ(b.logged(), std::vector<std::string>{"ochrona bankowa z pliku: false, przed moimi urzadzeniami true"});
    EXPECT_TRUE(b.applied.empty()) << "the platform hears of it after the command";
  }
}

TEST(HostFinance, ASignedListIsTakenWhenTheCheckAcceptsItOrFindsItOld) {
  for (const char* complaint : {"", "old", "bad_sig"}) {
    FinanceBench b;
    b.load();
    b.s.deps.finance_list_update = [complaint](std::string_view list, std::string_view sig,
                                               std::string_view key) -> Result<std::uint64_t> {
      EXPECT_EQ(list, "L");
      EXPECT_EQ(sig, "S");
      EXPECT_EQ(key, "K");
      if (*complaint) return fail(complaint);
      return 3;
    };
    (void)b.logged();
    host_handle_cmd(b.s, cmd::SetFinanceList{"L", "S", "K"}, b.now());
    const bool taken = std::string_view(complaint) != "bad_sig";
    if (taken) {
      const std::array<std::string, 3> list{"L", "S", "K"};
      EXPECT_EQ(b.s.finance_list, list) << complaint;
      EXPECT_EQ(b.file(), (PrivacyStore{true, false, false, list})) << complaint;
      ASSERT_EQ(b.applied.size(), 1u) << complaint;
      EXPECT_EQ(b.applied[0].finance_update, (platform::PrivacySettings::SignedList{"L", "S", "K"}));
      EXPECT_TRUE(b.logged().empty());
    } else {
      EXPECT_FALSE(b.s.finance_list);
      EXPECT_FALSE(b.file());
      EXPECT_TRUE(b.applied.empty());
      EXPECT_EQ(b.logged(), std::vector<std::string>{"ochrona bankowa: lista domen odrzucona"});
    }
  }
}

TEST(HostSettings, AppliedSettingsKeepTheirKeysAndAValidName) {
  struct Case {
    std::string name;
    std::string computer_name;
  };
  const Case cases[] = {
      {"  Laptop Ani ", "Laptop Ani"},
      {std::string(65, 'x'), "Stary"},
      {"Laptop\tAni", "Stary"},
  };
  for (const Case& c : cases) {
    HostBench b;
    {
      std::lock_guard lock(b.s.signal_config.name->mu);
      b.s.signal_config.name->value = "Stary";
    }
    host_handle_cmd(b.s, cmd::SetKeepAwake{true}, b.now());
    json::Value v = json::Value::object();
    v.add("record_auto", 1);
    v.add("name", c.name);
    v.add("password", "tajne");
    v.add("keep_awake", "tak");
    host_handle_cmd(b.s, cmd::ApplyHostSettings{std::move(v)}, b.now());
    EXPECT_EQ(computer_name(b.s), c.computer_name);
    json::Value want = json::Value::object();
    want.add("keep_awake", "tak");
    want.add("name", c.name);
    want.add("record_auto", 1);
    EXPECT_EQ(b.s.host_settings, want) << "in key order, values as given";
    EXPECT_EQ(reregistrations(b.s), 0u);
    EXPECT_TRUE(b.logged().empty());
  }

  HostBench b;
  host_handle_cmd(b.s, cmd::ApplyHostSettings{json::Value(json::Array{json::Value("name")})}, b.now());
  host_handle_cmd(b.s, cmd::ApplyHostSettings{json::Value("name")}, b.now());
  EXPECT_EQ(b.s.host_settings, json::Value::object());
}

}  // namespace
}  // namespace pontra::host::test
