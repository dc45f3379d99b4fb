#include "engine/net_traversal/upnp_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontra::net_traversal {
namespace {

const SocketAddress kPublic{"203.0.113.7", 40001};

TEST(UpnpState, APortChangeDropsTheMappingAndTheSamePortOnlyUpdatesManual) {
  auto state = std::make_shared<UpnpState>();
  upnp_set_port(*state, 40001, false);
  upnp_set_status(*state, UpnpStatus::mapped(kPublic));

  upnp_set_port(*state, 40001, true);
  auto snap = upnp_snapshot(*state);
  EXPECT_EQ(snap.status, UpnpStatus::mapped(kPublic)) << "the same port keeps its mapping";
  EXPECT_TRUE(snap.manual);

  upnp_set_port(*state, 40002, false);
  snap = upnp_snapshot(*state);
  EXPECT_EQ(snap.status.kind, UpnpStatusKind::off) << "the router's mapping was for the old port";
  EXPECT_EQ(snap.port, 40002);
  EXPECT_FALSE(snap.manual);
}

TEST(UpnpState, AcquireNeedsAPortAndEitherAHandForwardOrAMapping) {
  struct Case {
    std::string name;
    std::uint16_t port;
    bool manual;
    UpnpStatus status;
    bool leased;
  };
  const std::vector<Case> cases = {
      {"manual while off", 40001, true, UpnpStatus{}, true},
      {"upnp while off", 40001, false, UpnpStatus{}, false},
      {"upnp once mapped", 40001, false, UpnpStatus::mapped(kPublic), true},
      {"port 0 manual", 0, true, UpnpStatus{}, false},
      {"port 0 mapped", 0, false, UpnpStatus::mapped(kPublic), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<UpnpState>();
    upnp_set_port(*state, c.port, c.manual);
    upnp_set_status(*state, c.status);
    auto lease = upnp_acquire(state);
    EXPECT_EQ(lease != nullptr, c.leased);
    EXPECT_EQ(upnp_snapshot(*state).in_use, c.leased);
    if (!lease) continue;
    EXPECT_EQ(lease->port(), c.port);
    EXPECT_EQ(lease->manual(), c.manual);
    EXPECT_EQ(lease->external(), c.status.address);
  }
}

TEST(UpnpState, OneLeaseAtATimeAndTheLastReferenceFreesThePort) {
  auto state = std::make_shared<UpnpState>();
  upnp_set_port(*state, 40001, true);
  auto first = upnp_acquire(state);
  ASSERT_TRUE(first);
  EXPECT_FALSE(upnp_acquire(state)) << "a second session got the leased port";

  auto copy = first;
  first.reset();
  EXPECT_TRUE(upnp_snapshot(*state).in_use) << "released while a reference was left";
  copy.reset();
  EXPECT_FALSE(upnp_snapshot(*state).in_use);
  EXPECT_TRUE(upnp_acquire(state)) << "the freed port could not be leased again";
}

TEST(UpnpState, AnEarlyReleaseFreesThePortOnce) {
  auto state = std::make_shared<UpnpState>();
  upnp_set_port(*state, 40001, true);
  auto lease = upnp_acquire(state);
  ASSERT_TRUE(lease);
  upnp_release(*lease);
  auto next = upnp_acquire(state);
  ASSERT_TRUE(next);
  // The first lease going now must not free the port the second one holds.
  lease.reset();
  EXPECT_TRUE(upnp_snapshot(*state).in_use);
}

}  // namespace
}  // namespace pontra::net_traversal
