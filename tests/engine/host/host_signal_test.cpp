#include <gtest/gtest.h>

#include "engine/signal/client.hpp"
#include "engine/util/json.hpp"
#include "host_harness.hpp"
#include "support/signal_server.hpp"

namespace pontra::host::test {
namespace {

std::string text_member(const std::string& frame, std::string_view key) {
  auto v = json::parse(frame);
  if (!v) return {};
  const json::Value* m = v->find(key);
  if (!m || !m->as_string()) return {};
  return std::string(*m->as_string());
}

// Registration through the real client: the host keeps the ID the server gave and tells the shell.
TEST(HostSignalling, RegistrationStoresTheIdAndEmitsRegistered) {
  pontra::test::SignalServer server;
  HostHarness h;
  h.use_real_signal_client(server.ca_pem());
  h.start(HostHarness::server_args(server.wss_url()));

  std::optional<event::Registered> registered;
  for (int i = 0; i < 20 && !registered; ++i) {
    auto ev = h.next_event(10s);
    ASSERT_TRUE(ev) << "no registration";
    if (auto* r = std::get_if<event::Registered>(&*ev)) registered = *r;
  }
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->id.size(), 9u);
  EXPECT_TRUE(std::all_of(registered->id.begin(), registered->id.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_TRUE(h.shutdown(15s));
}

// The host's stop queues one bye per session and only then tells the real signalling client to stop: the
// client writes every one of them before its close frame.
TEST(HostSignalling, OnStopTheClientWritesEveryQueuedByeBeforeItCloses) {
  pontra::test::SignalServer server;
  HostHarness h;
  h.use_real_signal_client(server.ca_pem());
  h.deps.stop_limits = StopLimits{10ms, 2s, 5s};
  h.deps.after_start = [&](HostState& s) {
    for (const char* id : {"s1", "s2", "s3"}) s.sessions.emplace(id, h.add_session_entry("111", phase::Active{}));
  };
  auto args = HostHarness::default_args();
  args.signal_url = server.wss_url();
  args.device_id.reset();
  h.start(args);

  ASSERT_TRUE(server.wait_connection(1, 10s));
  ASSERT_TRUE(server.wait_kind(1, "register", 10s));
  ASSERT_TRUE(h.shutdown(15s));

  ASSERT_TRUE(server.wait_closed(1, 10s));
  std::vector<std::string> byes;
  for (const auto& f : server.received(1)) {
    if (f.text && text_member(f.data, "t") == "bye") byes.push_back(text_member(f.data, "session"));
  }
  std::sort(byes.begin(), byes.end());
  EXPECT_EQ(byes, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_TRUE(server.connection(1)->peer_closed) << "a close frame followed the byes";
}

}  // namespace
}  // namespace pontra::host::test
