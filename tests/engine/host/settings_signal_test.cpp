#include <gtest/gtest.h>

#include "engine/signal/client.hpp"
#include "engine/util/json.hpp"
#include "host_harness.hpp"
#include "support/signal_server.hpp"

namespace pontra::host::test {
namespace {

// What a register frame asks for: the allow list and ID protection.
struct Registration {
  std::vector<std::string> allow;
  bool invite_only = false;
  bool operator==(const Registration&) const = default;
};

std::optional<Registration> registration(pontra::test::SignalServer& server, std::size_t conn) {
  if (!server.wait_connection(conn, 10s)) return std::nullopt;
  auto frame = server.wait_kind(conn, "register", 10s);
  if (!frame) return std::nullopt;
  Registration r;
  if (const json::Value* list = frame->find("unattended_allow"); list && list->if_array()) {
    for (const auto& v : *list->if_array()) r.allow.emplace_back(v.as_string().value_or(""));
  }
  if (const json::Value* on = frame->find("invite_only")) r.invite_only = on->as_bool().value_or(false);
  return r;
}

// The allow list and ID protection reach the server through the real client: a change after a registration
// makes the client register again, an equal list does not, and the retry form of ID protection registers again
// while the server has not confirmed it.
TEST(HostSettingsSignalling, ChangesReachTheServerByRegisteringAgain) {
  pontra::test::SignalServerOptions options;
  options.confirm_invite_only = false;
  pontra::test::SignalServer server(options);
  HostHarness h;
  signal::SignalTimings timings;
  timings.retry_unit = std::chrono::milliseconds(10);
  h.use_real_signal_client(server.ca_pem(), timings);
  h.start(HostHarness::server_args(server.wss_url()));
  auto sync = [&](HostCmd c) { ASSERT_TRUE(h.handle().run_sync(std::move(c)).wait_for(10s)); };

  EXPECT_EQ(registration(server, 1), (Registration{{}, false}));
  ASSERT_TRUE(wait_event<event::Registered>(h));

  sync(cmd::SetAllowList{{"123-456-789", "Jan@Firma.pl"}});
  EXPECT_EQ(registration(server, 2), (Registration{{"123456789", "jan@firma.pl"}, false}));
  ASSERT_TRUE(wait_event<event::Registered>(h));

  sync(cmd::SetAllowList{{"123456789;jan@firma.pl"}});
  h.handle().set_invite_only(true);
  EXPECT_EQ(registration(server, 3), (Registration{{"123456789", "jan@firma.pl"}, true}))
      << "the equal list did not register again, ID protection did";
  auto unconfirmed = wait_event<event::Registered>(h);
  ASSERT_TRUE(unconfirmed);
  EXPECT_TRUE(unconfirmed->invite_only_unconfirmed);

  h.handle().retry_invite_only();
  EXPECT_EQ(registration(server, 4), (Registration{{"123456789", "jan@firma.pl"}, true}));
  ASSERT_TRUE(wait_event<event::Registered>(h));
  EXPECT_FALSE(server.wait_connection(5, 300ms)) << "one registration per change";
  EXPECT_TRUE(h.shutdown(15s));
}

}  // namespace
}  // namespace pontra::host::test
