// Keep-awake against the real platform object, with a mock screen saver on a private session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/linux_platform.hpp"
#include "host_bench.hpp"
#include "host_harness.hpp"
#include "support/dbus_bus.hpp"
#include "support/eventually.hpp"

namespace pontra::host::test {
namespace {

using namespace std::chrono_literals;
using pontra::test::DbusMock;
using pontra::test::PrivateBus;
using Calls = std::vector<std::pair<std::string, std::string>>;

const DbusMock::Object kScreenSaver{"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"};
const std::string kInhibit = "[<'Pontra'>, <'Trwa sesja pontra'>]";

class KeepAwakeBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
    auto saver = DbusMock::start(*bus_, kScreenSaver);
    ASSERT_TRUE(saver) << saver.error().message;
    saver_ = std::move(*saver);
    ASSERT_TRUE(
        saver_->add_method("Inhibit", "ss", "u", "self.cookie = getattr(self, 'cookie', 0) + 1; ret = self.cookie"));
    ASSERT_TRUE(saver_->add_method("UnInhibit", "u", "", ""));
    platform::LinuxPlatformOptions options;
    options.session_bus = bus_->address();
    options.system_bus = "unix:path=/nonexistent/pontra-test-bus";
    options.bus_timeout = 3000ms;
    platform_ = std::make_shared<platform::LinuxPlatform>(options);
  }
  void TearDown() override {
    if (platform_) platform_->inhibit_sleep(false);
  }

  void wire(HostDeps& deps) {
    deps.platform.inhibit_sleep = [p = platform_](bool on) { p->inhibit_sleep(on); };
  }

  Calls saver_calls() {
    auto calls = saver_->calls();
    EXPECT_TRUE(calls) << calls.error().message;
    return calls ? *calls : Calls{};
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DbusMock> saver_;
  std::shared_ptr<platform::LinuxPlatform> platform_;
};

TEST_F(KeepAwakeBus, ASessionBecomingActiveInhibitsOnceAndItsEndReleases) {
  HostBench b;
  wire(b.s.deps);
  auto inbox = b.add("s1", "111", phase::AwaitHello{});
  host_after_input(b.s, b.now());
  EXPECT_EQ(saver_calls(), Calls{});
  b.s.sessions.at("s1").state = phase::Active{};
  host_after_input(b.s, b.now());
  host_after_input(b.s, b.now());
  EXPECT_EQ(saver_calls(), (Calls{{"Inhibit", kInhibit}}));
  b.s.sessions.erase("s1");
  host_after_input(b.s, b.now());
  EXPECT_EQ(saver_calls(), (Calls{{"Inhibit", kInhibit}, {"UnInhibit", "[<uint32 1>]"}}));
}

TEST_F(KeepAwakeBus, TheHostsStopReleasesTheInhibitionAndNeverLocks) {
  HostHarness h;
  wire(h.deps);
  h.plan_lock_after_session();
  h.start();
  // The guards run after each input the loop takes, so after the reply that `settle` waits for.
  Calls calls;
  EXPECT_TRUE(pontra::test::eventually([&] {
    calls = saver_calls();
    return !calls.empty();
  }));
  EXPECT_EQ(calls, (Calls{{"Inhibit", kInhibit}}));
  ASSERT_TRUE(h.shutdown());
  h.drop_handle();
  EXPECT_EQ(saver_calls(), (Calls{{"Inhibit", kInhibit}, {"UnInhibit", "[<uint32 1>]"}}));
  EXPECT_EQ(h.power_calls.load(), 0);
}

// The screen saver takes its time to answer: the host goes on with its inputs meanwhile, and the answer, when it
// comes within the call's time limit, is the inhibition that the stop releases.
TEST_F(KeepAwakeBus, ASlowScreenSaverDoesNotHoldTheHostUp) {
  HostHarness h;
  wire(h.deps);
  h.plan_lock_after_session();
  saver_->stop_answering();
  h.start();
  // The first input makes keep-awake ask; the second is taken only once the guards of the first are through.
  h.settle();
  h.settle();
  saver_->go_on();
  EXPECT_TRUE(pontra::test::eventually([&] { return !saver_calls().empty(); }));
  ASSERT_TRUE(h.shutdown());
  h.drop_handle();
  EXPECT_EQ(saver_calls(), (Calls{{"Inhibit", kInhibit}, {"UnInhibit", "[<uint32 1>]"}}));
}

}  // namespace
}  // namespace pontra::host::test
