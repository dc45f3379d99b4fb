#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "engine/util/json.hpp"
#include "host_harness.hpp"
#include "support/signal_server.hpp"

namespace pontra::host::test {
namespace {

// Before an update the host ends its sessions; the server hears every bye before the shell hears the reply, so
// the program may go as soon as the reply comes.
TEST(HostUpdateRoad, EveryUpdatingByeReachesTheServerBeforeTheReply) {
  pontra::test::SignalServer server;
  HostHarness h;
  h.use_real_signal_client(server.ca_pem());
  h.deps.after_start = [&](HostState& s) {
    for (const char* id : {"sesja-u1", "sesja-u2"}) {
      auto e = h.add_session_entry("111222333", phase::Active{});
      e.granted = session::Perm{true};
      s.sessions.emplace(id, std::move(e));
    }
  };
  h.start(HostHarness::server_args(server.wss_url()));
  const auto registered = wait_event<event::Registered>(h);
  ASSERT_TRUE(registered) << "the host did not register";
  const auto conn = server.host_connection(registered->id);
  ASSERT_TRUE(conn);

  const auto file = h.dir.path() / "update-grace.json";
  const auto asked = std::chrono::steady_clock::now();
  auto reply = h.handle().prepare_update(file.string());
  const auto saved = reply.wait_for(20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto frames = server.received(*conn);
  ASSERT_EQ(saved, 2u);
  EXPECT_GE(took, 500ms);

  std::set<std::string> said_bye;
  for (const auto& f : frames) {
    auto v = json::parse(f.data);
    if (!f.text || !v || v->find("t") == nullptr || v->find("t")->as_string() != "bye") continue;
    EXPECT_EQ(v->find("reason")->as_string(), "updating");
    said_bye.insert(std::string(*v->find("session")->as_string()));
  }
  EXPECT_EQ(said_bye, (std::set<std::string>{"sesja-u1", "sesja-u2"}));
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace pontra::host::test
