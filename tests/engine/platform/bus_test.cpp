#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/linux_platform.hpp"
#include "support/dbus_bus.hpp"

namespace pontra::platform {
namespace {

using namespace std::chrono_literals;
using test::DbusMock;
using test::PrivateBus;
using Calls = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kUnreachable = "unix:path=/nonexistent/pontra-test-bus";
const DbusMock::Object kScreenSaver{"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"};
const DbusMock::Object kGnome{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"};
const DbusMock::Object kLogin{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"};
const std::string kInhibitArgs = "[<'Pontra'>, <'Trwa sesja pontra'>]";

// One bus standing for the session bus with a freedesktop screen saver on it, one for the system bus with the
// login manager.
class PlatformBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = PrivateBus::start();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    auto system = PrivateBus::start();
    ASSERT_TRUE(system) << system.error().message;
    system_ = std::move(*system);
    auto saver = DbusMock::start(*session_, kScreenSaver);
    ASSERT_TRUE(saver) << saver.error().message;
    saver_ = std::move(*saver);
    ASSERT_TRUE(
        saver_->add_method("Inhibit", "ss", "u", "self.cookie = getattr(self, 'cookie', 0) + 1; ret = self.cookie"));
    ASSERT_TRUE(saver_->add_method("UnInhibit", "u", "", ""));
    ASSERT_TRUE(saver_->add_method("SimulateUserActivity", "", "", ""));
    ASSERT_TRUE(saver_->add_method("SetActive", "b", "", "self.active = args[0]"));
    ASSERT_TRUE(saver_->add_method("GetActive", "", "b", "ret = getattr(self, 'active', False)"));
    login_ = start_login("yes");
    ASSERT_NE(login_, nullptr);
  }
  void TearDown() override {
    // The inhibition belongs to the process: let none reach the next test's buses.
    if (session_ && system_) make()->inhibit_sleep(false);
    login_.reset();
    saver_.reset();
  }

  std::unique_ptr<DbusMock> start_login(const std::string& can_hibernate) {
    auto login = DbusMock::start_template(*system_, "logind", "{\"CanHibernate\": \"" + can_hibernate + "\"}", kLogin);
    EXPECT_TRUE(login) << login.error().message;
    return login ? std::move(*login) : nullptr;
  }

  std::unique_ptr<LinuxPlatform> make(bool session = true, bool system = true,
                                      std::chrono::milliseconds timeout = 3000ms) {
    LinuxPlatformOptions options;
    options.session_bus = session ? session_->address() : kUnreachable;
    options.system_bus = system ? system_->address() : kUnreachable;
    options.bus_timeout = timeout;
    options.clock = &clock_;
    return std::make_unique<LinuxPlatform>(options);
  }

  Calls saver_calls(const std::string& only = "") {
    auto calls = saver_->calls();
    EXPECT_TRUE(calls) << calls.error().message;
    Calls out;
    for (auto& c : calls ? *calls : Calls{}) {
      if (only.empty() || c.first == only) out.push_back(c);
    }
    return out;
  }

  // The login manager's inhibitors, once there are `expect` of them (it drops one when its descriptor closes,
  // which it learns in its own time) or after a while.
  std::size_t inhibitors(std::size_t expect) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto list = login_->call("ListInhibitors");
      EXPECT_TRUE(list) << list.error().message;
      if (!list) return 0;
      std::size_t n = 0;
      for (auto at = list->find("idle:sleep"); at != std::string::npos; at = list->find("idle:sleep", at + 1)) ++n;
      if (n == expect || std::chrono::steady_clock::now() >= deadline) return n;
      std::this_thread::sleep_for(10ms);
    }
  }

  util::ManualClock clock_;
  std::unique_ptr<PrivateBus> session_;
  std::unique_ptr<PrivateBus> system_;
  std::unique_ptr<DbusMock> saver_;
  std::unique_ptr<DbusMock> login_;
};

TEST_F(PlatformBus, TakingTwiceReleasesTheFirstInhibitionBeforeTheNext) {
  auto p = make();
  p->inhibit_sleep(true);
  EXPECT_EQ(saver_calls(), (Calls{{"Inhibit", kInhibitArgs}}));
  EXPECT_EQ(inhibitors(1), 1u);
  auto list = login_->call("ListInhibitors");
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("'idle:sleep', 'Pontra', 'Trwa sesja pontra', 'block'"), std::string::npos) << *list;

  p->inhibit_sleep(true);
  EXPECT_EQ(saver_calls(),
            (Calls{{"Inhibit", kInhibitArgs}, {"UnInhibit", "[<uint32 1>]"}, {"Inhibit", kInhibitArgs}}));
  EXPECT_EQ(inhibitors(1), 1u);  // the first lock is gone, the second held

  p->inhibit_sleep(false);
  EXPECT_EQ(saver_calls("UnInhibit"), (Calls{{"UnInhibit", "[<uint32 1>]"}, {"UnInhibit", "[<uint32 2>]"}}));
  EXPECT_EQ(inhibitors(0), 0u);
}

TEST_F(PlatformBus, ReleasingWithNothingTakenCallsNothing) {
  make()->inhibit_sleep(false);
  EXPECT_TRUE(saver_calls().empty());
  EXPECT_EQ(inhibitors(0), 0u);
}

TEST_F(PlatformBus, EachBusIsUsedWithoutTheOther) {
  auto no_session = make(false, true);
  no_session->inhibit_sleep(true);
  EXPECT_EQ(inhibitors(1), 1u);
  no_session->inhibit_sleep(false);
  EXPECT_EQ(inhibitors(0), 0u);
  EXPECT_TRUE(saver_calls().empty());

  auto no_system = make(true, false);
  no_system->inhibit_sleep(true);
  no_system->inhibit_sleep(false);
  EXPECT_EQ(saver_calls(), (Calls{{"Inhibit", kInhibitArgs}, {"UnInhibit", "[<uint32 1>]"}}));
  EXPECT_EQ(inhibitors(0), 0u);
  EXPECT_FALSE(no_system->hibernate_supported());
}

TEST_F(PlatformBus, ScreenLockAsksGnomeFirstAndFallsThroughToFreedesktop) {
  auto p = make();
  EXPECT_EQ(p->screen_locked(), std::nullopt);  // no GNOME screen saver, freedesktop's not active
  ASSERT_TRUE(saver_->call("SetActive", "(true,)"));
  clock_.advance(1500ms);
  EXPECT_EQ(p->screen_locked(), std::nullopt);  // cached
  EXPECT_EQ(saver_calls("GetActive").size(), 1u);
  clock_.advance(2s);
  EXPECT_EQ(p->screen_locked(), "locked");
  EXPECT_EQ(saver_calls("GetActive").size(), 2u);

  auto gnome = DbusMock::start_template(*session_, "gnome_screensaver", "{}", kGnome);
  ASSERT_TRUE(gnome) << gnome.error().message;
  clock_.advance(2s);
  EXPECT_EQ(p->screen_locked(), "locked");  // GNOME says no, freedesktop yes
  EXPECT_EQ(saver_calls("GetActive").size(), 3u);
  ASSERT_TRUE((*gnome)->call("SetActive", "(true,)"));
  ASSERT_TRUE(saver_->call("SetActive", "(false,)"));
  clock_.advance(2s);
  EXPECT_EQ(p->screen_locked(), "locked");
  EXPECT_EQ(saver_calls("GetActive").size(), 3u);  // GNOME's yes is the answer

  EXPECT_EQ(make(false)->screen_locked(), std::nullopt);
}

TEST_F(PlatformBus, UserActivityAndHibernation) {
  auto p = make();
  p->simulate_user_activity();
  EXPECT_EQ(saver_calls(), (Calls{{"SimulateUserActivity", "[]"}}));
  EXPECT_TRUE(p->hibernate_supported());
  login_ = start_login("challenge");
  ASSERT_NE(login_, nullptr);
  EXPECT_FALSE(p->hibernate_supported());
  EXPECT_FALSE(make(true, false)->hibernate_supported());
}

TEST_F(PlatformBus, AServiceThatNeverAnswersCostsOnlyTheTimeOut) {
  auto p = make(true, true, 300ms);
  saver_->stop_answering();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->screen_locked(), std::nullopt);
  p->inhibit_sleep(true);  // the screen saver's cookie times out; the login manager's lock is still taken
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, 600ms);
  EXPECT_LT(spent, 3s);
  EXPECT_EQ(inhibitors(1), 1u);
  saver_->go_on();
  p->inhibit_sleep(false);  // no cookie was taken, so nothing is released on the screen saver
  EXPECT_EQ(inhibitors(0), 0u);
  EXPECT_TRUE(saver_calls("UnInhibit").empty());
}

}  // namespace
}  // namespace pontra::platform
