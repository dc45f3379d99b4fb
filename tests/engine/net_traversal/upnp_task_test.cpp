#include "engine/net_traversal/upnp_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "support/fake_igd.hpp"
#include "support/log_capture.hpp"

namespace pontra::net_traversal {
namespace {

using namespace std::chrono_literals;
using pontra::test::FakeIgd;

constexpr const char* kTag = "0a1b2c3d";
const std::string kOurs = std::string("Pontra-") + kTag;

TEST(UpnpDerivations, TheTagIsEightHexDigitsStablePerKey) {
  const std::string a = upnp_mapping_tag("device-key");
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(upnp_mapping_tag("device-key"), a);
  EXPECT_NE(upnp_mapping_tag("other-key"), a);
  // Recomputed outside the code: the first four bytes of sha256("krv-upnp-tag:a").
  EXPECT_EQ(upnp_mapping_tag("a"), "0ad03b25");
}

TEST(UpnpEmitStatus, OnlyMappedCarriesTheExternalAddress) {
  std::vector<NetworkEvent> got;
  const NetworkSink sink = [&](NetworkEvent e) { got.push_back(std::move(e)); };
  upnp_emit_status(sink, 40000, UpnpStatus::mapped({"203.0.113.7", 40001}));
  upnp_emit_status(sink, 40000, UpnpStatus{UpnpStatusKind::double_nat, std::nullopt});
  upnp_emit_status(sink, 0, UpnpStatus{});
  upnp_emit_status(NetworkSink{}, 1, UpnpStatus{});
  EXPECT_EQ(
      got, (std::vector<NetworkEvent>{
               {"mapped", "203.0.113.7:40001", 40000}, {"double_nat", std::nullopt, 40000}, {"off", std::nullopt, 0}}));
}

// A mapping task against the fake router, with short limits and the waits between cycles chosen per test.
struct TaskBench {
  rt::Runtime runtime;
  FakeIgd igd;
  std::shared_ptr<UpnpState> state = std::make_shared<UpnpState>();
  rt::Watch<bool> stop{false};
  rt::Task task;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NetworkEvent> events;

  TaskBench() { pontra::test::LogCapture::get().take(); }
  ~TaskBench() {
    stop.tx.send(true);
    (void)task.wait_for(20s);
  }

  void start(std::uint16_t port, rt::Duration mapped_wait = 1h, rt::Duration retry_wait = 1h) {
    UpnpTaskParams p;
    p.igd.ssdp_target = {"127.0.0.1", igd.ssdp_port()};
    p.igd.discovery_wait = 2s;
    p.igd.describe_limit = 2s;
    p.igd.soap_limit = 1500ms;  // the silent answer costs this much; a loaded machine answers well within it
    p.mapped_wait = mapped_wait;
    p.retry_wait = retry_wait;
    NetworkSink sink = [this](NetworkEvent e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      cv.notify_all();
    };
    task = rt::spawn(runtime.executor(),
                     upnp_mapping_task(std::nullopt, kTag, state, std::move(sink), port, stop.tx.subscribe(), p));
  }
  std::vector<NetworkEvent> wait_events(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return events.size() >= n; });
    return events;
  }
  std::vector<NetworkEvent> events_now() {
    std::lock_guard lock(mu);
    return events;
  }
  void finish() {
    stop.tx.send(true);
    ASSERT_TRUE(task.wait_for(20s)) << "the task ends after its clean-up";
  }
  static std::vector<std::string> logged() {
    std::vector<std::string> v;
    for (auto& r : pontra::test::LogCapture::get().take())
      if (r.target == "krv_core::netmap") v.push_back(std::move(r.message));
    return v;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

NetworkEvent searching(std::uint16_t p) { return {"searching", std::nullopt, p}; }
NetworkEvent mapped(std::uint16_t p, std::uint16_t external) {
  return {"mapped", "203.0.113.7:" + std::to_string(external), p};
}

TEST(UpnpMappingTask, OnlyPermanentLeasesGetASecondAddWithLeaseZero) {
  TaskBench b;
  b.igd.script("AddPortMapping", {FakeIgd::fault("725"), FakeIgd::ok()});
  b.start(40000);
  EXPECT_EQ(b.wait_events(2), (std::vector<NetworkEvent>{searching(40000), mapped(40000, 40000)}));
  EXPECT_EQ(upnp_snapshot(*b.state).status, UpnpStatus::mapped({"203.0.113.7", 40000}));
  b.finish();
  EXPECT_EQ(b.igd.actions(), (std::vector<std::string>{"AddPortMapping 40000 3600", "AddPortMapping 40000 0",
                                                       "GetExternalIPAddress", "DeletePortMapping 40000"}));
  EXPECT_EQ(upnp_snapshot(*b.state).status, UpnpStatus{});
  const auto lines = TaskBench::logged();
  EXPECT_TRUE(TaskBench::has(lines, "UPnP: mapped"));
  EXPECT_TRUE(TaskBench::has(lines, "UPnP: port 40000 zamkniety na routerze"));
  EXPECT_EQ(b.events_now().size(), 2u) << "the clean-up sends no event";
}

TEST(UpnpMappingTask, AConflictWithItsOwnStaleEntryIsTakenOverAnotherHostsMovesOn) {
  const struct {
    std::string entry;
    std::vector<std::string> actions;
    std::uint16_t external;
  } cases[] = {
      {kOurs,
       {"AddPortMapping 40000 3600", "GetSpecificPortMappingEntry 40000", "DeletePortMapping 40000",
        "AddPortMapping 40000 3600", "GetExternalIPAddress"},
       40000},
      {"Pontra-ffffffff",
       {"AddPortMapping 40000 3600", "GetSpecificPortMappingEntry 40000", "AddPortMapping 40001 3600",
        "GetExternalIPAddress"},
       40001},
  };
  for (const auto& c : cases) {
    TaskBench b;
    b.igd.script("AddPortMapping", {FakeIgd::fault("718"), FakeIgd::ok()});
    b.igd.script("GetSpecificPortMappingEntry", {FakeIgd::ok(FakeIgd::entry_body(c.entry, 40000))});
    b.start(40000);
    EXPECT_EQ(b.wait_events(2), (std::vector<NetworkEvent>{searching(40000), mapped(40000, c.external)})) << c.entry;
    EXPECT_EQ(b.igd.actions(), c.actions) << c.entry;
    EXPECT_EQ(TaskBench::has(TaskBench::logged(), "UPnP: przejete stare mapowanie portu 40000"), c.entry == kOurs);
  }
}

TEST(UpnpMappingTask, WithACurrentMappingAConflictNeverAsksWhoseEntryItIs) {
  TaskBench b;
  b.igd.script("AddPortMapping", {FakeIgd::ok(), FakeIgd::fault("718"), FakeIgd::ok()});
  b.igd.set_default("GetSpecificPortMappingEntry", FakeIgd::ok(FakeIgd::entry_body(kOurs, 40000)));
  b.start(40000, 50ms);
  EXPECT_EQ(b.wait_events(4), (std::vector<NetworkEvent>{searching(40000), mapped(40000, 40000), searching(40000),
                                                         mapped(40000, 40001)}));
  b.finish();
  const auto actions = b.igd.actions();
  ASSERT_GE(actions.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 5),
            (std::vector<std::string>{"AddPortMapping 40000 3600", "GetExternalIPAddress", "AddPortMapping 40000 3600",
                                      "AddPortMapping 40001 3600", "GetExternalIPAddress"}));
  EXPECT_EQ(actions.back(), "DeletePortMapping 40001") << "only the current mapping is removed";
}

TEST(UpnpMappingTask, FiveRefusalsPublishFailedAndTryAgainAfterTheShortWait) {
  TaskBench b;
  b.igd.set_default("AddPortMapping", FakeIgd::fault("718"));
  b.start(40000, 1h, 50ms);
  const auto events = b.wait_events(3);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<NetworkEvent>(events.begin(), events.begin() + 3),
            (std::vector<NetworkEvent>{searching(40000), {"failed", std::nullopt, 40000}, searching(40000)}));
  EXPECT_EQ(upnp_snapshot(*b.state).status, UpnpStatus{});
  b.finish();
  const auto actions = b.igd.actions();
  ASSERT_GE(actions.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(actions[2 * i], "AddPortMapping " + std::to_string(40000 + i) + " 3600");
    EXPECT_EQ(actions[2 * i + 1], "GetSpecificPortMappingEntry " + std::to_string(40000 + i));
  }
  EXPECT_TRUE(TaskBench::has(TaskBench::logged(), "UPnP: router odmowil otwarcia portu 40000 (kod 718)"));
}

TEST(UpnpMappingTask, NearTheTopOnlyThePortsUpTo65535AreTried) {
  TaskBench b;
  b.igd.set_default("AddPortMapping", FakeIgd::fault("718"));
  b.start(65533);
  EXPECT_EQ(b.wait_events(2), (std::vector<NetworkEvent>{searching(65533), {"failed", std::nullopt, 65533}}));
  b.finish();
  EXPECT_EQ(b.igd.actions(),
            (std::vector<std::string>{"AddPortMapping 65533 3600", "GetSpecificPortMappingEntry 65533",
                                      "AddPortMapping 65534 3600", "GetSpecificPortMappingEntry 65534",
                                      "AddPortMapping 65535 3600", "GetSpecificPortMappingEntry 65535"}));
}

TEST(UpnpMappingTask, ANonPublicRouterAddressIsDoubleNatYetTheMappingIsRemovedAtTheEnd) {
  for (const auto& answer :
       {FakeIgd::ok(FakeIgd::external_ip_body("192.168.1.2")), FakeIgd::ok(FakeIgd::external_ip_body("100.64.0.1")),
        FakeIgd::ok(FakeIgd::external_ip_body("0.0.0.0")), FakeIgd::fault("501")}) {
    TaskBench b;
    b.igd.set_default("GetExternalIPAddress", answer);
    b.start(40000);
    EXPECT_EQ(b.wait_events(2), (std::vector<NetworkEvent>{searching(40000), {"double_nat", std::nullopt, 40000}}))
        << answer.body;
    EXPECT_EQ(upnp_snapshot(*b.state).status, UpnpStatus{});
    b.finish();
    EXPECT_EQ(b.igd.actions().back(), "DeletePortMapping 40000");
  }
}

TEST(UpnpMappingTask, AStopInTheWaitRemovesTheMappingThenTheUnansweredPortsThatAreOurs) {
  TaskBench b;
  // First cycle: no answer for 40000. Second: 40000 taken by another host, 40001 mapped.
  b.igd.script("AddPortMapping", {FakeIgd::silence(), FakeIgd::fault("718"), FakeIgd::ok()});
  b.igd.script("GetSpecificPortMappingEntry", {FakeIgd::ok(FakeIgd::entry_body("Pontra-ffffffff", 40000)),
                                               FakeIgd::ok(FakeIgd::entry_body(kOurs, 40000))});
  b.start(40000, 1h, 50ms);
  EXPECT_EQ(b.wait_events(4),
            (std::vector<NetworkEvent>{
                searching(40000), {"failed", std::nullopt, 40000}, searching(40000), mapped(40000, 40001)}));
  b.finish();
  EXPECT_EQ(b.igd.actions(),
            (std::vector<std::string>{"AddPortMapping 40000 3600", "AddPortMapping 40000 3600",
                                      "GetSpecificPortMappingEntry 40000", "AddPortMapping 40001 3600",
                                      "GetExternalIPAddress", "DeletePortMapping 40001",
                                      "GetSpecificPortMappingEntry 40000", "DeletePortMapping 40000"}));
  EXPECT_EQ(upnp_snapshot(*b.state).status, UpnpStatus{});
  EXPECT_EQ(b.events_now().size(), 4u);
  const auto lines = TaskBench::logged();
  EXPECT_TRUE(TaskBench::has(lines, "UPnP: router odmowil otwarcia portu 40000 (kod 0)"));
  EXPECT_TRUE(TaskBench::has(lines, "UPnP: port 40001 zamkniety na routerze"));
  EXPECT_TRUE(TaskBench::has(lines, "UPnP: port 40000 po zadaniu bez odpowiedzi zamkniety na routerze"));
}

TEST(UpnpMappingTask, NoRouterAndAStopDuringTheSearch) {
  TaskBench b;
  b.igd.set_ssdp_replies({});
  b.start(40000);
  EXPECT_EQ(b.wait_events(2), (std::vector<NetworkEvent>{searching(40000), {"no_router", std::nullopt, 40000}}));
  b.finish();
  EXPECT_TRUE(b.igd.http_requests().empty());

  TaskBench c;
  c.igd.set_ssdp_replies({});
  c.start(40000);
  EXPECT_EQ(c.wait_events(1), (std::vector<NetworkEvent>{searching(40000)}));
  const auto asked = std::chrono::steady_clock::now();
  c.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "the search does not run to its end";
  EXPECT_EQ(c.events_now().size(), 1u);

  TaskBench d;
  d.stop.tx.send(true);
  d.start(40000);
  d.finish();
  EXPECT_TRUE(d.events_now().empty()) << "a task stopped before it began does nothing";
  EXPECT_TRUE(d.igd.ssdp_requests().empty());
}

}  // namespace
}  // namespace pontra::net_traversal
