#include "engine/session/task.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "engine/net_traversal/upnp_state.hpp"
#include "engine/rt/async.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;
using pontra::test::eventually;
using pontra::test::file_open_here;

// A UDP socket on 127.0.0.1 with a port the system picks, held until the object goes.
class UdpHolder {
 public:
  UdpHolder() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::shared_ptr<net_traversal::UpnpState> manual_port(std::uint16_t port) {
  auto state = std::make_shared<net_traversal::UpnpState>();
  net_traversal::upnp_set_port(*state, port, true);
  return state;
}

bool has_log(const std::vector<pontra::test::LogRecord>& logs, log::Level level, std::string_view message) {
  for (const auto& r : logs) {
    if (r.level == level && r.target == kLogTarget && r.message == message) return true;
  }
  return false;
}

std::optional<to_host::Ended> wait_ended(SessionHarness& h) {
  // Returns as soon as the channel closes: a session that ends without the message does not cost the limit.
  while (auto m = h.host.recv_for(10s)) {
    if (auto* e = std::get_if<to_host::Ended>(&*m)) return *e;
  }
  return std::nullopt;
}

SessionEnv env_for(SessionHarness& h, SessionBody body = {}) {
  SessionEnv env;
  env.runtime = &h.runtime;
  env.clock = &h.clock;
  env.body = std::move(body);
  return env;
}

TEST(SessionPort, APortHeldByAnotherProgramIsGivenUpForTheNextSession) {
  UdpHolder other;
  auto state = manual_port(other.port());
  auto lease = net_traversal::upnp_acquire(state);
  ASSERT_TRUE(lease);
  SessionHarness::logs();
  EXPECT_FALSE(bind_session_port(lease));
  EXPECT_TRUE(has_log(SessionHarness::logs(), log::Level::warn,
                      fmt::format("port {} zajety przez inny program - sesja na losowym porcie", other.port())));
  EXPECT_FALSE(net_traversal::upnp_snapshot(*state).in_use) << "the reservation stayed while the lease lingers";
  EXPECT_TRUE(net_traversal::upnp_acquire(state)) << "the next session could not try the port again";
}

TEST(SessionPort, AFreePortKeepsItsLeaseAndNoLeaseBindsNothing) {
  UdpHolder probe;
  const auto port = probe.port();
  probe.release();
  auto state = manual_port(port);
  auto lease = net_traversal::upnp_acquire(state);
  ASSERT_TRUE(lease);
  EXPECT_EQ(bind_session_port(lease), lease);
  EXPECT_TRUE(net_traversal::upnp_snapshot(*state).in_use);
  EXPECT_FALSE(bind_session_port(nullptr));
}

TEST(SessionTask, EndsOnceWithTheFirstReasonWhateverTheBodyDid) {
  struct Case {
    std::string name;
    SessionBody body;
    std::string reason;
    std::optional<std::string> warning;
  };
  auto returning = [](Result<void> r, std::optional<std::string> end_first) -> SessionBody {
    return [r, end_first](const SessionEnv&, SessionArgs, std::shared_ptr<SessionShared> s,
                          rt::Receiver<SessionCmd>) -> rt::Awaitable<Result<void>> {
      if (end_first) end_session(*s, *end_first);
      co_return r;
    };
  };
  std::vector<Case> cases;
  cases.push_back({"normal return", returning({}, std::nullopt), "closed", std::nullopt});
  cases.push_back({"failure", returning(fail("zepsute"), std::nullopt), "closed", "sesja sess-1: zepsute"});
  cases.push_back(
      {"ended failed, then failure", returning(fail("zepsute"), "failed"), "failed", "sesja sess-1: zepsute"});
  cases.push_back({"throws",
                   [](const SessionEnv&, SessionArgs, std::shared_ptr<SessionShared>,
                      rt::Receiver<SessionCmd>) -> rt::Awaitable<Result<void>> {
                     throw std::runtime_error("wyjatek");
                     co_return Result<void>{};
                   },
                   "closed", "sesja sess-1: wyjatek"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    SessionHarness::logs();
    auto tx = session_spawner(env_for(h, c.body))(std::move(h.args));
    const auto ended = wait_ended(h);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->session, "sess-1");
    EXPECT_EQ(ended->reason, c.reason);
    // The channel closes once the session has let go of its senders, so the task has logged all it will.
    EXPECT_FALSE(h.host.recv_for(10s)) << "the host heard of the end twice";
    EXPECT_TRUE(h.host.closed()) << "the session kept a sender to the host";
    const auto logs = SessionHarness::logs();
    if (c.warning) {
      EXPECT_TRUE(has_log(logs, log::Level::warn, *c.warning));
    } else {
      for (const auto& r : logs) EXPECT_NE(r.level, log::Level::warn) << r.message;
    }
  }
}

TEST(SessionTask, TheLoopPostsToItsInboxOnlyWhileTheHostKeepsItOpen) {
  SessionHarness h;
  std::atomic<bool> posted{false};
  std::atomic<bool> posted_after_close{true};
  auto body = [&](const SessionEnv&, SessionArgs, std::shared_ptr<SessionShared> s,
                  rt::Receiver<SessionCmd> inbox) -> rt::Awaitable<Result<void>> {
    if (auto own = s->inbox.upgrade()) posted = !own->send(session_cmd::Chat{"z petli"});
    (void)co_await inbox.recv();
    // The host's sender is gone: the inbox closes although the loop still holds its weak sender.
    while (co_await inbox.recv()) {
    }
    posted_after_close = s->inbox.upgrade().has_value();
    co_return Result<void>{};
  };
  auto tx = session_spawner(env_for(h, body))(std::move(h.args));
  ASSERT_TRUE(eventually([&] { return posted.load(); })) << "the loop could not post to its own inbox";
  tx.reset();
  ASSERT_TRUE(wait_ended(h));
  EXPECT_TRUE(posted);
  EXPECT_FALSE(posted_after_close);
}

TEST(SessionTask, ASessionWhoseHostSenderIsGoneEndsAndLetsGoOfEverything) {
  SessionHarness h;
  UdpHolder probe;
  const auto port = probe.port();
  probe.release();
  auto state = manual_port(port);
  h.args.port_lease = net_traversal::upnp_acquire(state);
  ASSERT_TRUE(h.args.port_lease);

  auto registry = h.registry;
  auto tx = session_spawner(env_for(h))(std::move(h.args));
  std::weak_ptr<SessionShared> record;
  std::optional<std::filesystem::path> journal;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(registry->sessions_mu);
    if (registry->sessions.empty()) return false;
    record = registry->sessions.front();
    return true;
  }));
  if (auto s = record.lock()) {
    EXPECT_EQ(s->port_mapping->port(), port);
    journal_event(*s, "note", json::Value::object());
    std::lock_guard lock(s->journal_mu);
    journal = s->journal->path;
  }
  ASSERT_TRUE(journal);
  EXPECT_TRUE(file_open_here(*journal));

  tx.reset();
  const auto ended = wait_ended(h);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "closed");
  // The record's last reference may still be going on the session's thread when the weak one expires.
  EXPECT_TRUE(eventually([&] { return record.expired(); })) << "the session's record outlived it";
  EXPECT_TRUE(eventually([&] { return !net_traversal::upnp_snapshot(*state).in_use; })) << "the port stayed leased";
  EXPECT_TRUE(eventually([&] { return !file_open_here(*journal); })) << "the journal stayed open";
}

TEST(SessionTask, ARefusedViewerLeavesAConsentEnd) {
  SessionHarness h;
  auto tx = session_spawner(env_for(h))(std::move(h.args));
  (void)tx.send(session_cmd::Denied{"rejected"});
  const auto ended = wait_ended(h);
  ASSERT_TRUE(ended);
  // A refusal before the offer records no reason of its own: the host already ended the session.
  EXPECT_EQ(ended->reason, "closed");
  std::vector<std::string> kinds;
  for (const auto& entry : std::filesystem::directory_iterator(h.journal_dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      ASSERT_TRUE(v);
      kinds.push_back(*v->find("k")->if_string());
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"journal", "consent", "end"}));
}

}  // namespace
}  // namespace pontra::session
