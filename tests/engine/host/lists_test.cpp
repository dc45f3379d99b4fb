#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "engine/util/json_writer.hpp"
#include "host_bench.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

using namespace std::chrono_literals;
namespace sc = session::session_cmd;

constexpr std::uint64_t kNow = 1'700'000'000;  // the bench clock's Unix seconds

LocalInvite local_invite(std::string id, bool unattended = true, bool require_accept = false) {
  LocalInvite i;
  i.invite_id = std::move(id);
  i.perm.input = true;
  i.unattended = unattended;
  i.require_accept = require_accept;
  i.require_pin = false;
  return i;
}

Trusted trusted(std::string from_id, std::uint64_t since, std::optional<std::string> invite_id = std::nullopt) {
  Trusted t;
  t.from_id = std::move(from_id);
  t.name = "Technik";
  t.perm.input = true;
  t.since = since;
  t.invite_id = std::move(invite_id);
  return t;
}

signal::Invite invite(std::string id) {
  signal::Invite i;
  i.invite_id = std::move(id);
  return i;
}

std::vector<std::string> ended_reasons(std::vector<session::SessionCmd> cmds) {
  std::vector<std::string> r;
  for (auto& c : cmds) {
    if (auto* e = std::get_if<sc::EndReason>(&c)) r.push_back(e->reason);
    if (auto* b = std::get_if<sc::Bye>(&c)) r.push_back("bye " + b->text);
  }
  return r;
}

std::vector<TrustedEntry> listed(HostBench& b) {
  auto [tx, rx] = rt::Oneshot<std::vector<TrustedEntry>>();
  host_handle_cmd(b.s, cmd::TrustedList{std::move(tx)}, b.now());
  auto got = rx.try_recv();
  return got ? std::move(*got) : std::vector<TrustedEntry>{};
}

struct ListsBench : HostBench {
  ListsBench() {
    s.invites_path = dir / "invites.json";
    s.trusted.path = dir / "trusted-operators.json";
  }
  std::vector<LocalInvite> invites_file() const {
    auto r = read_record_list<LocalInvite>(dir / "invites.json");
    return r ? *r : std::vector<LocalInvite>{};
  }
  std::vector<Trusted> trusted_file() const {
    auto r = read_record_list<Trusted>(dir / "trusted-operators.json");
    return r ? *r : std::vector<Trusted>{};
  }
  pontra::test::TempDir dir;
};

TEST(HostInvites, UnattendedInvitationWaitsUntilNoSessionHasRemoteControl) {
  ListsBench b;
  auto inbox = b.add("s1", "111", phase::Active{});
  b.s.sessions.at("s1").granted = session::Perm{.input = true};

  host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("i1")}, b.now());
  EXPECT_TRUE(b.s.invites.empty());
  EXPECT_FALSE(std::filesystem::exists(b.dir / "invites.json"));
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"zaproszenie i1 bez nadzoru odrzucone - trwa sesja ze sterowaniem"}));

  host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("i3", false)}, b.now());
  EXPECT_FALSE(b.s.invites.contains("i3")) << "an invitation that does not ask first is refused too";
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"zaproszenie i3 bez pytania odrzucone - trwa sesja ze sterowaniem"}));

  host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("i2", false, true)}, b.now());
  EXPECT_TRUE(b.s.invites.contains("i2")) << "an invitation that asks first is no weakening";

  b.s.sessions.at("s1").granted->input = false;
  host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("i1")}, b.now());
  ASSERT_TRUE(b.s.invites.contains("i1"));
  EXPECT_EQ(b.invites_file().size(), 2u);
}

// While a session steers this computer only an invitation that asks its user first is kept; with no session
// steering, or none at all, every kind is.
TEST(HostInvites, RemoteControlRefusesEveryInvitationThatAdmitsWithoutAsking) {
  enum class Session { none, viewing, steering };
  struct Case {
    std::string id;
    bool unattended;
    bool require_accept;
    Session session;
    bool kept;
  };
  const Case cases[] = {
      {"unattended-steered", true, false, Session::steering, false},
      {"unattended-asking-steered", true, true, Session::steering, false},
      {"no-ask-steered", false, false, Session::steering, false},
      {"asking-steered", false, true, Session::steering, true},
      {"unattended-viewed", true, false, Session::viewing, true},
      {"no-ask-viewed", false, false, Session::viewing, true},
      {"asking-viewed", false, true, Session::viewing, true},
      {"unattended-alone", true, false, Session::none, true},
      {"no-ask-alone", false, false, Session::none, true},
      {"asking-alone", false, true, Session::none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ListsBench b;
    std::optional<rt::Receiver<session::SessionCmd>> inbox;
    if (c.session != Session::none) {
      inbox = b.add("s1", "111", phase::Active{});
      b.s.sessions.at("s1").granted = session::Perm{.input = c.session == Session::steering};
    }
    (void)b.logged();
    host_handle_cmd(b.s, cmd::RegisterInvite{local_invite(c.id, c.unattended, c.require_accept)}, b.now());
    EXPECT_EQ(b.s.invites.contains(c.id), c.kept);
    EXPECT_EQ(b.invites_file().size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(b.logged(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(b.logged(),
                (std::vector<std::string>{fmt::format("zaproszenie {} {} odrzucone - trwa sesja ze sterowaniem", c.id,
                                                      c.unattended ? "bez nadzoru" : "bez pytania")}));
    }
  }
}

TEST(HostInvites, RegisteringAgainKeepsThePinnedKeyAndTheFirstCreation) {
  ListsBench b;
  LocalInvite first = local_invite("i1");
  first.viewer_key = "from-the-shell";
  first.created_at = 5;
  host_handle_cmd(b.s, cmd::RegisterInvite{first}, b.now());
  EXPECT_EQ(b.s.invites.at("i1").created_at, kNow);
  EXPECT_FALSE(b.s.invites.at("i1").viewer_key) << "the shell's values never count";

  b.s.invites.at("i1").viewer_key = "pinned";
  b.clock.advance(60s);
  LocalInvite again = local_invite("i1");
  again.require_accept = true;
  again.created_at = 7;
  host_handle_cmd(b.s, cmd::RegisterInvite{again}, b.now());
  const LocalInvite& stored = b.s.invites.at("i1");
  EXPECT_EQ(stored.viewer_key, "pinned");
  EXPECT_EQ(stored.created_at, kNow);
  EXPECT_TRUE(stored.require_accept);
  EXPECT_EQ(b.invites_file(), (std::vector<LocalInvite>{stored}));
}

TEST(HostInvites, LoadingKeepsTheFirstOfAnIdAndDropsExpiredAndFutureOnes) {
  ListsBench b;
  b.s.invites_path.reset();
  host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("early")}, b.now());
  EXPECT_FALSE(std::filesystem::exists(b.dir / "invites.json")) << "nothing is written before the path is known";

  auto rec = [](std::string id, std::uint64_t created, std::optional<std::uint64_t> expires, bool pin) {
    LocalInvite i = local_invite(std::move(id));
    i.created_at = created;
    i.expires_at = expires;
    i.require_pin = pin;
    return i;
  };
  const std::vector<LocalInvite> file = {
      rec("dup", kNow - 10, std::nullopt, true), rec("dup", kNow - 5, std::nullopt, false),
      rec("ends-now", kNow - 10, kNow, false),   rec("future", kNow + 1, std::nullopt, false),
      rec("early", 1, std::nullopt, false),      rec("fine", kNow, kNow + 1, false),
  };
  pontra::test::put(b.dir / "invites.json", invites_json(file));
  host_handle_cmd(b.s, cmd::LoadInvites{(b.dir / "invites.json").string()}, b.now());

  ASSERT_EQ(b.s.invites.size(), 3u);
  EXPECT_TRUE(b.s.invites.at("dup").require_pin) << "the first record of an id wins";
  EXPECT_EQ(b.s.invites.at("early").created_at, kNow) << "an invitation registered before the load wins";
  EXPECT_TRUE(b.s.invites.contains("fine"));
  EXPECT_EQ(b.invites_file().size(), 3u) << "the load writes the file back";

  b.clock.advance(1s);
  host_handle_cmd(b.s, cmd::ForgetInvite{"other"}, b.now());
  EXPECT_FALSE(b.s.invites.contains("fine")) << "a save drops what has expired";
}

TEST(HostInvites, ForgettingAnUnknownInvitationRewritesTheFileAndEndsNothing) {
  ListsBench b;
  auto inbox = b.add("s1", "111", phase::Active{});
  b.s.sessions.at("s1").via_invite = invite("i1");
  pontra::test::put(b.dir / "invites.json", "garbage");

  host_handle_cmd(b.s, cmd::ForgetInvite{"nope"}, b.now());
  EXPECT_EQ(pontra::test::slurp(b.dir / "invites.json"), "[]");
  EXPECT_TRUE(b.s.sessions.contains("s1"));
  EXPECT_TRUE(HostBench::drain(inbox).empty());
  EXPECT_TRUE(b.logged().empty());
}

// Revoking "invite:<id>" from the list of remembered computers is forgetting the invitation.
TEST(HostInvites, RevokingTheListedInvitationIsForgettingIt) {
  struct Outcome {
    std::vector<std::string> invites;
    std::vector<std::string> trusted_keys;
    std::vector<Trusted> trusted_file;
    std::vector<std::string> s1, s2;
    std::vector<std::string> logged;
  };
  auto run = [](HostCmd c) {
    ListsBench b;
    host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("i1")}, b.now());
    host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("i2")}, b.now());
    b.s.trusted.entries.emplace("invite:i1", trusted("111", 1, "i1"));
    b.s.trusted.entries.emplace("222", trusted("222", 1));
    auto in1 = b.add("s1", "111", phase::Active{});
    b.s.sessions.at("s1").via_invite = invite("i1");
    auto in2 = b.add("s2", "222", phase::Active{});
    (void)b.logged();

    host_handle_cmd(b.s, std::move(c), b.now());
    Outcome o;
    for (const auto& kv : b.s.invites) o.invites.push_back(kv.first);
    for (const auto& kv : b.s.trusted.entries) o.trusted_keys.push_back(kv.first);
    o.trusted_file = b.trusted_file();
    o.s1 = ended_reasons(HostBench::drain(in1));
    o.s2 = ended_reasons(HostBench::drain(in2));
    o.logged = b.logged();
    return o;
  };
  const Outcome forgot = run(cmd::ForgetInvite{"i1"});
  EXPECT_EQ(forgot.invites, std::vector<std::string>{"i2"});
  EXPECT_EQ(forgot.trusted_keys, std::vector<std::string>{"222"});
  EXPECT_EQ(forgot.trusted_file, (std::vector<Trusted>{trusted("222", 1)}));
  EXPECT_EQ(forgot.s1, (std::vector<std::string>{"invite_revoked", "bye revoked"}));
  EXPECT_TRUE(forgot.s2.empty());
  EXPECT_EQ(forgot.logged, (std::vector<std::string>{"odwolano dostep z zaproszenia i1",
                                                      "sesja s1 (111): koniec - invite_revoked"}));

  const Outcome revoked = run(cmd::TrustedRevoke{"invite:i1"});
  EXPECT_EQ(revoked.invites, forgot.invites);
  EXPECT_EQ(revoked.trusted_keys, forgot.trusted_keys);
  EXPECT_EQ(revoked.trusted_file, forgot.trusted_file);
  EXPECT_EQ(revoked.s1, forgot.s1);
  EXPECT_EQ(revoked.s2, forgot.s2);
  EXPECT_EQ(revoked.logged, forgot.logged);
}

TEST(HostTrusted, RevokingADeviceEndsItsSessionsAndClosesItsWindow) {
  ListsBench b;
  pontra::test::TempDir dir;
  b.s.passes_path = dir / "session-passes.json";
  {
    const std::string perm = R"({"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,"restart":false,"diag":false,"recording":false})";
    std::ofstream(*b.s.passes_path) << R"({"111":{"key":"k","perm":)" << perm << R"(,"last":1700000000},)"
                                    << R"("222":{"key":"k2","perm":)" << perm << R"(,"last":1700000000}})";
  }
  b.s.trusted.entries.emplace("111", trusted("111", 1));
  b.s.trusted.entries.emplace("222", trusted("222", 1));
  b.s.reconnect_windows.emplace("111", ReconnectWindow{});
  auto in1 = b.add("s1", "111", phase::Active{});
  b.s.sessions.at("s1").granted = session::Perm{.input = true};
  auto in2 = b.add("s2", "222", phase::Active{});

  host_handle_cmd(b.s, cmd::TrustedRevoke{"111"}, b.now());
  EXPECT_EQ(b.trusted_file(), (std::vector<Trusted>{trusted("222", 1)}));
  EXPECT_FALSE(b.s.sessions.contains("s1"));
  EXPECT_EQ(ended_reasons(HostBench::drain(in1)), (std::vector<std::string>{"revoked", "bye closed"}));
  EXPECT_TRUE(HostBench::drain(in2).empty());
  EXPECT_FALSE(b.s.reconnect_windows.contains("111")) << "the ended session leaves no window to come back through";
  {
    std::ifstream in(*b.s.passes_path);
    const std::string passes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(passes.find("\"111\""), std::string::npos) << "no session pass to resume through: " << passes;
    EXPECT_NE(passes.find("\"222\""), std::string::npos) << passes;
  }
  EXPECT_EQ(b.logged().front(), "odwolano zapamietanie 111");

  host_handle_cmd(b.s, cmd::TrustedRevoke{"333"}, b.now());
  EXPECT_TRUE(b.logged().empty()) << "an unknown id changes nothing";
}

TEST(HostTrusted, ListShowsLiveRecordsAndYoungOrPinnedInvitationsNewestFirst) {
  ListsBench b;
  auto inv = [&](std::string id, std::uint64_t age, bool pin, bool unattended = true) {
    LocalInvite i = local_invite(id, unattended);
    i.created_at = kNow - age;
    i.require_pin = pin;
    i.expires_at = kNow + 100;
    b.s.invites.emplace(std::move(id), std::move(i));
  };
  inv("young", 86'399, false);
  inv("old", 86'400, false);
  inv("pinned", 400'000, true);
  inv("attended", 10, false, false);
  inv("remembered", 5, false);
  b.s.trusted.entries.emplace("invite:remembered", trusted("444", kNow - 3, "remembered"));
  b.s.trusted.entries.emplace("111", trusted("111", kNow - 2));
  Trusted gone = trusted("222", kNow - 1);
  gone.expires_at = kNow;
  b.s.trusted.entries.emplace("222", gone);
  Trusted same = trusted("333", kNow - 2);
  b.s.trusted.entries.emplace("333", same);

  const auto list = listed(b);
  std::vector<std::string> ids;
  for (const auto& [id, t] : list) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"111", "333", "invite:remembered", "invite:young", "invite:pinned"}));

  const Trusted& young = list[3].second;
  EXPECT_EQ(young.from_id, "invite:young");
  EXPECT_EQ(young.invite_id, "young");
  EXPECT_EQ(young.since, kNow - 86'399);
  EXPECT_EQ(young.expires_at, kNow + 100);
  EXPECT_TRUE(young.full_control);
  EXPECT_TRUE(young.perm.input);
  EXPECT_FALSE(young.pub_key);
  EXPECT_FALSE(b.s.trusted.entries.contains("invite:young")) << "listed entries exist only in the reply";
}

struct TrustAsk : ListsBench {
  TrustAsk() {
    inbox = add("s1", "111", phase::Active{});
    SessionEntry& e = s.sessions.at("s1");
    e.from_name = "Technik Jan";
    e.from_alias = "jan";
    e.device_key = "KEY";
    e.granted = session::Perm{.input = true, .clipboard = true};
    e.trust_asked = true;
  }
  std::vector<std::string> answers() {
    std::vector<std::string> r;
    for (auto& c : drain(inbox)) {
      if (auto* j = std::get_if<sc::SendJson>(&c)) r.push_back(json::write(j->message));
    }
    return r;
  }
  rt::Receiver<session::SessionCmd> inbox;
};

TEST(HostTrustAnswer, AnAllowedRequestIsAnsweredOnceAndRemembered) {
  TrustAsk b;
  host_handle_cmd(b.s, cmd::AnswerTrustRequest{"s1", true}, b.now());
  host_handle_cmd(b.s, cmd::AnswerTrustRequest{"s1", false}, b.now());
  EXPECT_EQ(b.answers(), std::vector<std::string>{R"({"ok":true,"reason":null,"t":"trust_result"})"});
  Trusted want{"111", "Technik Jan", "jan", session::Perm{.input = true, .clipboard = true}, kNow, "KEY",
               std::nullopt, std::nullopt, false};
  EXPECT_EQ(b.trusted_file(), std::vector<Trusted>{want});
  EXPECT_EQ(b.logged(), std::vector<std::string>{"sesja s1: staly dostep dla 111 (Technik Jan)"});
}

TEST(HostTrustAnswer, OnlyAnAskedRunningSessionIsAnswered) {
  struct Case {
    const char* name;
    std::function<void(SessionEntry&)> change;
    bool allow;
    std::vector<std::string> answers;
    bool remembered;
  };
  const std::string denied = R"({"ok":false,"reason":"denied","t":"trust_result"})";
  const std::string ok = R"({"ok":true,"reason":null,"t":"trust_result"})";
  const Case cases[] = {
      {"never asked", [](SessionEntry& e) { e.trust_asked = false; }, true, {}, false},
      {"not running", [](SessionEntry& e) { e.state = phase::AwaitServer{}; }, true, {}, false},
      {"refused", [](SessionEntry&) {}, false, {denied}, false},
      {"no device key", [](SessionEntry& e) { e.device_key.reset(); }, true, {ok}, false},
      {"no grant", [](SessionEntry& e) { e.granted.reset(); }, true, {ok}, false},
  };
  for (const Case& c : cases) {
    TrustAsk b;
    c.change(b.s.sessions.at("s1"));
    host_handle_cmd(b.s, cmd::AnswerTrustRequest{"s1", c.allow}, b.now());
    EXPECT_EQ(b.answers(), c.answers) << c.name;
    EXPECT_EQ(b.s.trusted.entries.contains("111"), c.remembered) << c.name;
    EXPECT_FALSE(std::filesystem::exists(b.dir / "trusted-operators.json")) << c.name;
  }
  TrustAsk b;
  host_handle_cmd(b.s, cmd::AnswerTrustRequest{"nope", true}, b.now());
  EXPECT_TRUE(b.answers().empty());
}

struct TrustedMove : HostBench {
  std::filesystem::path old_dir() const { return dir / "old"; }
  std::filesystem::path new_dir() const { return dir / "new"; }
  void load(const std::filesystem::path& folder) {
    host_handle_cmd(s, cmd::LoadTrusted{(folder / "trusted-operators.json").string()}, now());
  }
  pontra::test::TempDir dir;
};

TEST(HostTrustedLoad, TheSamePathTwiceDoesNotMigrate) {
  TrustedMove b;
  std::filesystem::create_directories(b.old_dir());
  pontra::test::put(b.old_dir() / "trusted-operators.json", trusted_json({trusted("111", 1), trusted("9", 2, "i9")}));
  b.load(b.old_dir());
  EXPECT_EQ(b.s.trusted.entries.size(), 2u);
  EXPECT_TRUE(b.s.trusted.entries.contains("invite:i9"));
  const std::string before = pontra::test::slurp(b.old_dir() / "trusted-operators.json");
  (void)b.logged();
  b.load(b.old_dir());
  EXPECT_EQ(b.logged(), std::vector<std::string>{"zapamietane komputery: 2"});
  EXPECT_EQ(pontra::test::slurp(b.old_dir() / "trusted-operators.json"), before);
}

TEST(HostTrustedLoad, ANewPathTakesOverTheOldRecordsAndTheBlockedList) {
  TrustedMove b;
  std::filesystem::create_directories(b.old_dir());
  std::filesystem::create_directories(b.new_dir());
  pontra::test::put(b.old_dir() / "trusted-operators.json", trusted_json({trusted("111", 1), trusted("222", 1)}));
  pontra::test::put(b.new_dir() / "trusted-operators.json", trusted_json({trusted("222", 5)}));
  b.s.blocked = blocked::read_blocked_devices(b.old_dir() / blocked::kFileName);
  blocked::add_blocked_device(b.s.blocked, "666", "Zly", std::nullopt, std::nullopt, 1);
  b.load(b.old_dir());
  (void)b.logged();

  b.load(b.new_dir());
  EXPECT_FALSE(std::filesystem::exists(b.old_dir() / "trusted-operators.json"));
  const auto file = read_record_list<Trusted>(b.new_dir() / "trusted-operators.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (std::vector<Trusted>{trusted("111", 1), trusted("222", 5)})) << "records of the new file win";
  const auto lines = b.logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "zapamietane komputery przeniesione z " + (b.old_dir() / "trusted-operators.json").string() +
                          " (2)"),
            lines.end());
  EXPECT_EQ(lines.back(), "zapamietane komputery: 2");
  EXPECT_EQ(b.s.blocked.path, b.new_dir() / blocked::kFileName);
  EXPECT_TRUE(blocked::is_blocked(b.s.blocked, "666"));
  EXPECT_FALSE(std::filesystem::exists(b.old_dir() / blocked::kFileName));
}

TEST(HostTrustedLoad, AFailedMergeKeepsTheOldFile) {
  TrustedMove b;
  std::filesystem::create_directories(b.old_dir());
  const std::string old_text = trusted_json({trusted("111", 1)});
  pontra::test::put(b.old_dir() / "trusted-operators.json", old_text);
  b.load(b.old_dir());
  // A folder where the new file should go: the merged list cannot be written.
  std::filesystem::create_directories(b.new_dir() / "trusted-operators.json");
  (void)b.logged();

  b.load(b.new_dir());
  EXPECT_EQ(pontra::test::slurp(b.old_dir() / "trusted-operators.json"), old_text);
  EXPECT_TRUE(b.s.trusted.entries.contains("111")) << "the records stay in memory";
  const auto lines = b.logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("zapis zapamietanych komputerow: ")) << lines[0];
  EXPECT_EQ(lines[1], "zapamietane komputery: 1");
}

// One list file of the host, with how the host loads it and a later change that saves it.
struct ListFile {
  std::string list;  // as the shell hears of it
  std::string name;
  std::string text;    // what the file held before it was cut short
  std::string inside;  // a text from inside the file, never logged
  std::function<void(ListsBench&)> load;
  std::function<void(ListsBench&)> change;
};

std::vector<ListFile> list_files() {
  blocked::BlockedStore blocked_list;
  blocked_list.devices["999"] = blocked::BlockedDevice{"999", "Zly Sasiad", std::nullopt, std::nullopt, 7};
  Trusted laptop = trusted("111", 1);
  laptop.name = "Laptop Ewy";
  const auto load_trusted = [](ListsBench& b) {
    host_handle_cmd(b.s, cmd::LoadTrusted{(b.dir / "trusted-operators.json").string()}, b.now());
  };
  return {
      {"invites", "invites.json", invites_json({local_invite("inv-sekret")}), "inv-sekret",
       [](ListsBench& b) { host_handle_cmd(b.s, cmd::LoadInvites{(b.dir / "invites.json").string()}, b.now()); },
       [](ListsBench& b) { host_handle_cmd(b.s, cmd::RegisterInvite{local_invite("nowe", false, true)}, b.now()); }},
      {"trusted", "trusted-operators.json", trusted_json({laptop}), "Laptop Ewy", load_trusted,
       [](ListsBench& b) {
         b.s.trusted.entries.insert_or_assign("222", trusted("222", 5));
         host_trusted_save(b.s);
       }},
      {"blocked", std::string(blocked::kFileName), blocked::blocked_devices_json(blocked_list), "Zly Sasiad",
       load_trusted,
       [](ListsBench& b) { blocked::add_blocked_device(b.s.blocked, "666", "Nowy", std::nullopt, std::nullopt, 1); }},
  };
}

std::vector<std::filesystem::path> bad_copies(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().native().starts_with(name + ".bad-")) out.push_back(e.path());
  }
  return out;
}

std::optional<event::ListUnreadable> told(HostBench& b) {
  std::optional<event::ListUnreadable> out;
  for (auto& e : b.take_events()) {
    if (auto* u = std::get_if<event::ListUnreadable>(&e)) out = std::move(*u);
  }
  return out;
}

// A list file cut short (a crash, a full disk) is moved aside whole before the empty list is saved: the warning
// names the copy and repeats nothing the file held, the shell hears which list it was, and a later save writes a
// new file beside the copy.
TEST(HostListFiles, AnUnreadableFileIsMovedAsideLoggedAndKeptThroughLaterSaves) {
  for (const ListFile& f : list_files()) {
    SCOPED_TRACE(f.name);
    ListsBench b;
    const std::string cut = f.text.substr(0, f.text.size() / 2);
    pontra::test::put(b.dir / f.name, cut);
    f.load(b);

    const auto copies = bad_copies(b.dir.path(), f.name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(pontra::test::slurp(copies[0]), cut);
    EXPECT_EQ(std::filesystem::status(copies[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    bool named = false;
    for (const auto& r : pontra::test::LogCapture::get().take()) {
      EXPECT_EQ(r.message.find(f.inside), std::string::npos) << r.message;
      named |= r.level == log::Level::warn && r.message.ends_with("plik przeniesiony do " + copies[0].string());
    }
    EXPECT_TRUE(named);
    const auto heard = told(b);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->list, f.list);
    EXPECT_EQ(heard->path, (b.dir / f.name).string());
    EXPECT_EQ(heard->moved_to, copies[0].string());

    f.change(b);
    EXPECT_EQ(pontra::test::slurp(copies[0]), cut);
    EXPECT_NE(pontra::test::slurp(b.dir / f.name), cut) << "the change is saved in a new file";
    EXPECT_FALSE(pontra::test::slurp(b.dir / f.name).empty());
  }
}

// When the file cannot be moved aside it stays as it is for the whole run: the list starts empty, changes live in
// memory, and no later save writes over the file, even once the folder lets it.
TEST(HostListFiles, AFileThatCannotBeMovedAsideKeepsItsBytesThroughLaterSaves) {
  for (const ListFile& f : list_files()) {
    SCOPED_TRACE(f.name);
    ListsBench b;
    const std::string cut = f.text.substr(0, f.text.size() / 2);
    pontra::test::put(b.dir / f.name, cut);
    pontra::test::LockedFolder locked(b.dir.path());
    if (!locked.held()) GTEST_SKIP() << "the folder cannot be locked here";
    f.load(b);
    locked.release();

    bool kept = false;
    for (const auto& r : pontra::test::LogCapture::get().take()) {
      EXPECT_EQ(r.message.find(f.inside), std::string::npos) << r.message;
      kept |= r.level == log::Level::warn &&
              r.message.find("plik " + (b.dir / f.name).string() + " zostaje nietkniety") != std::string::npos;
    }
    EXPECT_TRUE(kept);
    const auto heard = told(b);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->list, f.list);
    EXPECT_EQ(heard->moved_to, std::nullopt);

    f.change(b);
    f.change(b);
    EXPECT_EQ(pontra::test::slurp(b.dir / f.name), cut);
    EXPECT_TRUE(bad_copies(b.dir.path(), f.name).empty());
  }
}

TEST(HostBlocked, UnblockingWaitsForRemoteControlToEnd) {
  HostBench b;
  pontra::test::TempDir dir;
  b.s.blocked = blocked::read_blocked_devices(dir / blocked::kFileName);
  blocked::add_blocked_device(b.s.blocked, "666", "Zly", std::nullopt, std::nullopt, 1);
  auto inbox = b.add("s1", "111", phase::Active{});
  b.s.sessions.at("s1").granted = session::Perm{.input = true};
  (void)b.logged();
  auto unblock = [&](std::string id) {
    auto [tx, rx] = rt::Oneshot<Result<void>>();
    host_handle_cmd(b.s, cmd::UnblockDevice{std::move(id), std::move(tx)}, b.now());
    return rx.try_recv();
  };

  auto refused = unblock("666");
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().message, "remote_control");
  EXPECT_TRUE(blocked::is_blocked(b.s.blocked, "666"));
  EXPECT_EQ(b.logged(), std::vector<std::string>{"666: odblokowanie odrzucone - trwa sesja ze zdalnym sterowaniem"});

  b.s.sessions.at("s1").granted->input = false;
  auto unknown = unblock("777");
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_TRUE(b.logged().empty());

  auto done = unblock("666");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(b.logged(), std::vector<std::string>{"666: odblokowane przez uzytkownika hosta"});
  EXPECT_TRUE(blocked::read_blocked_devices(dir / blocked::kFileName).devices.empty()) << "the change is saved";

  auto [tx, rx] = rt::Oneshot<std::vector<blocked::BlockedDevice>>();
  host_handle_cmd(b.s, cmd::BlockedList{std::move(tx)}, b.now());
  auto snapshot = rx.try_recv();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->empty());
}

}  // namespace
}  // namespace pontra::host::test
