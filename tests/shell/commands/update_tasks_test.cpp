#include "shell/updater/update_tasks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "engine/host/service.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/support/fake_host.hpp"
#include "shell/updater/updater.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::commands {
namespace {

using namespace std::chrono_literals;

class InstallWatchdog : public ::testing::Test {
 protected:
  InstallWatchdog() : app_(std::vector<std::string>{"pontra"}, context_) {
    context_.version_text = "1.2.3";
    app_.manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_.start_runtime(2);
    app_.host_wiring.start = [this](app::App&, host::HostStartArgs, rt::Sender<host::HostEvent> events) {
      hosts_.push_back(std::make_unique<test::FakeHost>(std::move(events)));
      return hosts_.back()->handle();
    };
  }
  ~InstallWatchdog() override { app_.stop_runtime(5s); }

  static rt::Awaitable<void> watched(InstallWatchdog* self, rt::Awaitable<void> watchdog) {
    co_await std::move(watchdog);
    self->done_ = true;
  }
  void start() { app_.runtime()->spawn(watched(this, install_watchdog(app_, returned_, clock_, 2ms))); }
  std::string update_log() const {
    std::ifstream in(dir_.path() / "logs" / "update.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir dir_;
  appconfig::AppContext context_;
  app::App app_;
  util::ManualClock clock_;
  std::shared_ptr<std::atomic<bool>> returned_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done_{false};
  std::vector<std::unique_ptr<test::FakeHost>> hosts_;
};

TEST_F(InstallWatchdog, AnInstallThatReturnedWithinTheMinuteIsLeftAlone) {
  start();
  clock_.advance(59s);
  returned_->store(true);
  clock_.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return done_.load(); }));
  EXPECT_TRUE(hosts_.empty());
  EXPECT_EQ(update_log(), "");
}

TEST_F(InstallWatchdog, AnInstallStillRunningAfterTheMinuteBringsTheHostBack) {
  start();
  clock_.advance(59s);
  // Not yet: the minute has not passed.
  EXPECT_FALSE(test::eventually([&] { return done_.load(); }, 50ms));
  clock_.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return done_.load(); }));
  EXPECT_EQ(hosts_.size(), 1u);
  EXPECT_NE(update_log().find(" v1.2.3 watchdog: instalacja nie skończyła się w 60 s - host wraca online\n"),
            std::string::npos)
      << update_log();
}

class UpdateRound : public ::testing::Test {
 protected:
  UpdateRound() : app_(std::vector<std::string>{"pontra"}, context_) { app_.start_runtime(2); }
  ~UpdateRound() override { app_.stop_runtime(5s); }

  static rt::Awaitable<void> collect(rt::Awaitable<Result<Result<void>>> round,
                                     std::shared_ptr<std::promise<Result<Result<void>>>> out) {
    Result<Result<void>> r = co_await std::move(round);
    out->set_value(std::move(r));
  }
  Result<Result<void>> run(UpdateCycle cycle) {
    auto out = std::make_shared<std::promise<Result<Result<void>>>>();
    auto answer = out->get_future();
    app_.runtime()->spawn(collect(update_round_task(app_, std::move(cycle)), out));
    if (answer.wait_for(10s) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }

  appconfig::AppContext context_;
  app::App app_;
};

TEST_F(UpdateRound, HandsBackTheCycleResultOrItsAbnormalEnd) {
  Result<Result<void>> ok = run([]() -> Result<void> { return {}; });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);

  Result<Result<void>> refused = run([]() -> Result<void> { return fail("signature"); });
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message, "signature");

  Result<Result<void>> broken = run([]() -> Result<void> { throw std::runtime_error("cycle broke"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "cycle broke");

  // The updater's own cycle: without endpoints no release JSON can be had.
  context_.version_text = "1.2.3";
  app_.updater = std::make_unique<updater::Updater>(updater::UpdaterOptions::off());
  Result<Result<void>> own = run({});
  ASSERT_TRUE(own);
  ASSERT_FALSE(*own);
  EXPECT_EQ(own->error().message, "Could not fetch a valid release JSON from the remote");
}

}  // namespace
}  // namespace pontra::commands
