#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admission_bench.hpp"
#include "crypto/password.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "host_harness.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;
namespace th = session::to_host;

constexpr std::string_view kPassword = "haslo-nienadzorowane";

// One hash for the whole file: each costs an Argon2 run.
const std::string& stored_hash() {
  static const std::string hash = *crypto::hash_password(kPassword);
  return hash;
}

// The viewer's side, built only from the crypto module's public functions.
crypto::PakeViewerResult viewer_answer(const json::Value& opening, std::string_view password, std::string_view session,
                                       std::string_view offer_fp, std::string_view answer_fp) {
  auto r = crypto::pake_viewer_respond(password, identity::pake_params_input(opening), session, offer_fp, answer_fp);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : crypto::PakeViewerResult{};
}

std::optional<std::string> refusal(const std::vector<session::SessionCmd>& cmds) {
  auto denied = one_of_kind<sc::Denied>(cmds);
  if (!denied) return std::nullopt;
  return denied->reason;
}

session::to_host::Hello pake_hello(const std::string& session, std::optional<std::string> key) {
  return th::Hello{session, "ofp", "afp", "laptop", std::move(key), true};
}

// A host state with the stored hash, where each hello starts an exchange the test answers.
struct PakeBench : Bench {
  PakeBench() { identity::set_password_hash(s.unattended, stored_hash()); }

  // Sends the hello; the opening when the exchange started, else nothing (the commands stay in `last`).
  std::optional<json::Value> open(const std::string& id, const std::string& from_id) {
    if (!s.sessions.contains(id)) add(id, from_id);
    host_on_hello(s, pake_hello(id, "key-" + from_id), now);
    last = cmds(id);
    auto opening = one_of_kind<sc::SendJson>(last);
    if (!opening) return std::nullopt;
    return opening->message;
  }
  void reply(const std::string& id, std::string msg, std::string confirm) {
    host_on_session_msg(s, th::PakeReply{id, std::move(msg), std::move(confirm)}, now);
    last = cmds(id);
  }
  void wrong(const std::string& id) { reply(id, "AAAA", "BBBB"); }
  void right(const std::string& id, const json::Value& opening) {
    auto v = viewer_answer(opening, kPassword, id, "ofp", "afp");
    reply(id, v.reply.msg, v.reply.confirm);
  }
  bool admitted(const std::string& id) const {
    auto it = s.sessions.find(id);
    return it != s.sessions.end() && it->second.active();
  }

  std::vector<session::SessionCmd> last;
};

template <class C>
std::vector<session::SessionCmd> commands_until(rt::Receiver<session::SessionCmd>& inbox, rt::Duration limit = 20s) {
  std::vector<session::SessionCmd> got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto c = inbox.recv_for(100ms);
    if (!c) continue;
    const bool done = std::holds_alternative<C>(*c);
    got.push_back(std::move(*c));
    if (done) break;
  }
  return got;
}

// The whole road through the host task: the opening, the viewer's answer from the public crypto functions, the
// host's confirmation and the decision.
TEST(HostUnattended, PasswordExchangeThroughTheHostAdmitsOnlyTheRightPasswordInThisConnection) {
  struct Case {
    const char* name;
    std::string_view password;
    bool swapped;
    bool admitted;
  };
  auto& logs = pontra::test::LogCapture::get();
  const std::string hash_part = stored_hash().substr(stored_hash().rfind('$') + 1);
  for (const auto& c :
       {Case{"right password", kPassword, false, true}, Case{"wrong password", "zgadniete", false, false},
        Case{"fingerprint lists swapped", kPassword, true, false}}) {
    SCOPED_TRACE(c.name);
    logs.take();
    HostHarness h;
    rt::Sender<session::SessionToHost> to_host;
    h.deps.after_start = [&](HostState& s) {
      auto e = h.add_session_entry("111222333", phase::AwaitHello{});
      e.from_pub = "viewer-key";
      s.sessions.emplace("sesja-1", std::move(e));
      to_host = s.to_host_tx;
    };
    auto args = HostHarness::default_args();
    args.password_hash = stored_hash();
    h.start(args);
    h.settle();
    auto& inbox = h.session_inboxes().at(0);

    (void)to_host.send(th::Hello{"sesja-1", "AA:BB", "CC:DD", "Technik", "viewer-key", true});
    const auto opened = commands_until<sc::SendJson>(inbox);
    ASSERT_EQ(all_of_kind<sc::SendJson>(opened).size(), 1u);
    const json::Value opening = all_of_kind<sc::SendJson>(opened).front().message;
    EXPECT_EQ(opening.find("t")->as_string(), "pake");
    json::Writer w;
    w.value(opening);
    EXPECT_EQ(std::move(w).take().find(hash_part), std::string::npos) << "the opening carries no hash";

    const auto viewer = c.swapped ? viewer_answer(opening, c.password, "sesja-1", "CC:DD", "AA:BB")
                                  : viewer_answer(opening, c.password, "sesja-1", "AA:BB", "CC:DD");
    (void)to_host.send(th::PakeReply{"sesja-1", viewer.reply.msg, viewer.reply.confirm});

    const auto keys_file = h.dir.path() / "pake-keys.json";
    if (c.admitted) {
      const auto answered = commands_until<sc::Authorize>(inbox);
      const auto confirm = one_of_kind<sc::PakeConfirm>(answered);
      ASSERT_TRUE(confirm);
      EXPECT_TRUE(crypto::pake_confirm_verify(viewer.key, "host", "sesja-1", confirm->confirm));
      const auto authorize = one_of_kind<sc::Authorize>(answered);
      ASSERT_TRUE(authorize);
      EXPECT_EQ(authorize->perm, all_flags());
      const auto started = wait_event<event::SessionStarted>(h);
      ASSERT_TRUE(started);
      EXPECT_EQ(started->access, "unattended");
      EXPECT_EQ(util::read_file_bounded(keys_file, 4096), R"({"111222333":"viewer-key"})");
    } else {
      const auto answered = commands_until<sc::Denied>(inbox);
      EXPECT_EQ(refusal(answered), "bad_password");
      EXPECT_TRUE(all_of_kind<sc::PakeConfirm>(answered).empty());
      EXPECT_FALSE(std::filesystem::exists(keys_file));
    }
    ASSERT_TRUE(h.shutdown());
    for (const auto& r : logs.take()) EXPECT_EQ(r.message.find(hash_part), std::string::npos) << r.message;
  }
}

TEST(HostUnattended, ThirdWrongPasswordLocksTheDeviceUntilItsLockRunsOut) {
  PakeBench b;
  for (const char* id : {"s1", "s2", "s3"}) {
    ASSERT_TRUE(b.open(id, "111")) << id;
    b.wrong(id);
    EXPECT_EQ(refusal(b.last), "bad_password");
  }
  EXPECT_FALSE(b.open("s4", "111"));
  EXPECT_EQ(refusal(b.last), "locked");
  EXPECT_TRUE(b.open("other", "222")) << "another device may still try";

  b.advance(299s);
  EXPECT_FALSE(b.open("s5", "111"));
  EXPECT_EQ(refusal(b.last), "locked");
  b.advance(1s);
  const auto opening = b.open("s6", "111");
  ASSERT_TRUE(opening);
  b.right("s6", *opening);
  EXPECT_TRUE(b.admitted("s6"));
  EXPECT_EQ(b.s.sessions.at("s6").consent_basis, "unattended");
  EXPECT_FALSE(b.s.unattended.devices.contains("111")) << "success clears the device's count";
}

TEST(HostUnattended, TenthFailureAcrossDevicesLocksEveryoneAndWarnsOnce) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  PakeBench b;
  for (int n = 0; n < 10; ++n) {
    // Two failures per device: no device reaches its own lock.
    const std::string id = "s" + std::to_string(n);
    ASSERT_TRUE(b.open(id, "10000000" + std::to_string(n / 2))) << id;
    b.wrong(id);
    b.advance(10s);
    if (n == 8) {
      EXPECT_TRUE(b.open("ninth", "999999998")) << "nine failures lock nobody";
    }
  }
  EXPECT_FALSE(b.open("late", "999999999"));
  EXPECT_EQ(refusal(b.last), "locked");
  const auto records = logs.take();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const pontra::test::LogRecord& r) {
                            return r.message ==
                                   "dostep nienadzorowany zablokowany na 300 s (zbyt wiele blednych hasel)";
                          }),
            1);
}

TEST(HostUnattended, AllowListDecidesWhoMayTryThePassword) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::optional<bool> verdict;
    bool may_try;
  };
  const std::vector<Case> cases{
      {"empty list", {}, false, true},
      {"device IDs only, not listed", {"222222222"}, true, false},
      {"device IDs only, listed", {"222222222", "111"}, std::nullopt, true},
      {"account entry, true verdict", {"tech@example.org"}, true, true},
      {"false verdict", {"111", "tech@example.org"}, false, false},
      {"no verdict", {"tech@example.org"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PakeBench b;
    b.s.signal_config.unattended_allow->value.list = c.list;
    b.add("s1", "111").unattended_allow = c.verdict;
    const bool opened = b.open("s1", "111").has_value();
    EXPECT_EQ(opened, c.may_try);
    if (!c.may_try) {
      EXPECT_EQ(refusal(b.last), "not_allowed");
    }
  }
}

TEST(HostUnattended, AnAnswerIsCountedAndDecidedAtMostOnce) {
  // Twice: the second answer finds nothing pending.
  {
    PakeBench b;
    ASSERT_TRUE(b.open("s1", "111"));
    b.wrong("s1");
    EXPECT_EQ(refusal(b.last), "bad_password");
    b.wrong("s1");
    EXPECT_TRUE(b.last.empty());
    EXPECT_EQ(b.s.unattended.devices.at("111").failures, 1u);
    EXPECT_EQ(b.s.unattended.failures.size(), 1u);
  }
  // Pending, but the hello is no longer awaited: consumed, nothing counted or sent.
  {
    PakeBench b;
    ASSERT_TRUE(b.open("s1", "111"));
    b.s.sessions.at("s1").state = phase::AwaitConsent{};
    b.wrong("s1");
    EXPECT_TRUE(b.last.empty());
    EXPECT_FALSE(b.s.sessions.at("s1").pake_pending);
    b.s.sessions.at("s1").state = phase::AwaitHello{};
    b.wrong("s1");
    EXPECT_TRUE(b.last.empty());
    EXPECT_TRUE(b.s.unattended.failures.empty());
  }
  // Nothing was ever opened.
  {
    PakeBench b;
    b.add("s1", "111");
    b.wrong("s1");
    EXPECT_TRUE(b.last.empty());
    EXPECT_TRUE(b.s.unattended.failures.empty());
    EXPECT_TRUE(b.s.sessions.at("s1").granted == std::nullopt);
  }
}

TEST(HostUnattended, HashTheExchangeCannotUseGoesToThePersonAtTheComputer) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  PakeBench b;
  b.s.unattended.hash = "$argon2id$v=19$m=19456,t=2,p=1$bm90LWEtc2FsdA";
  EXPECT_FALSE(b.open("s1", "111"));
  EXPECT_FALSE(refusal(b.last));
  EXPECT_TRUE(std::holds_alternative<phase::AwaitConsent>(b.s.sessions.at("s1").state));
  EXPECT_TRUE(one_of_kind<event::IncomingRequest>(b.all_events()));
  const auto records = logs.take();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const pontra::test::LogRecord& r) {
    return r.level == log::Level::warn && r.message == "sesja s1: PAKE: hash hasla nieobslugiwany";
  }));
}

TEST(HostUnattended, ProofWithoutADeviceKeyAdmitsAndRecordsNothing) {
  PakeBench b;
  b.add("s1", "111").from_pub.reset();
  host_on_hello(b.s, pake_hello("s1", std::nullopt), b.now);
  const auto opening = one_of_kind<sc::SendJson>(b.cmds("s1"));
  ASSERT_TRUE(opening);
  b.right("s1", opening->message);
  EXPECT_TRUE(b.admitted("s1"));
  EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "pake-keys.json"));
}

// The key file on its own.
struct KeyStore : Bench {
  std::filesystem::path file() const { return dir.path() / "pake-keys.json"; }
  std::optional<json::Value> content() const {
    auto text = util::read_file_bounded(file(), 1 << 20);
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    return *v;
  }
};

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(HostPakeKeys, StoringAKnownPairLeavesTheFileUntouched) {
  KeyStore k;
  EXPECT_FALSE(pake_key_known(k.s, "111", "key-a"));
  pake_key_store(k.s, "111", "key-a");
  EXPECT_TRUE(pake_key_known(k.s, "111", "key-a"));
  EXPECT_FALSE(pake_key_known(k.s, "111", "key-A"));
  struct stat st {};
  ASSERT_EQ(::stat(k.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto before = inode(k.file());
  pake_key_store(k.s, "111", "key-a");
  EXPECT_EQ(inode(k.file()), before);

  pake_key_store(k.s, "111", "key-b");
  EXPECT_TRUE(pake_key_known(k.s, "111", "key-b"));
  EXPECT_FALSE(pake_key_known(k.s, "111", "key-a")) << "a newer key replaces the device's older one";
}

TEST(HostPakeKeys, TheDeviceAfterTheCapKeepsItsNewPair) {
  KeyStore k;
  json::Writer w;
  w.begin_object();
  for (int i = 0; i < 256; ++i) w.member("1" + std::to_string(100000000 + i), "key");
  w.end_object();
  ASSERT_TRUE(util::write_file_atomic(k.file(), std::move(w).take()));
  // Sorted first, so a plain "drop the first member" would forget it at once.
  pake_key_store(k.s, "000000001", "key-new");
  const auto v = k.content();
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->if_object()->size(), 256u);
  EXPECT_TRUE(pake_key_known(k.s, "000000001", "key-new"));
  EXPECT_FALSE(pake_key_known(k.s, "1100000000", "key"));
  EXPECT_TRUE(pake_key_known(k.s, "1100000001", "key"));
}

TEST(HostPakeKeys, AnUnreadableFileCountsAsEmpty) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {"not JSON", "{"},
      {"not an object", R"(["111"])"},
      {"a key that is no text", R"({"111":7})"},
      {"a device named twice", R"({"111":"key-a","111":"key-a"})"},
      {"over 1 MiB", R"({"111":"key-a","x":")" + std::string(1 << 20, 'x') + "\"}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    KeyStore k;
    ASSERT_TRUE(util::write_file_atomic(k.file(), text));
    EXPECT_FALSE(pake_key_known(k.s, "111", "key-a"));
    pake_key_store(k.s, "222", "key-b");
    EXPECT_EQ(util::read_file_bounded(k.file(), 4096), R"({"222":"key-b"})");
  }
}

}  // namespace
}  // namespace pontra::host::test
