// The release check and whole update cycles against a local HTTPS server, in virtual time.

#include <gtest/gtest.h>

#include <future>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/core/records.hpp"
#include "shell/updater/check.hpp"
#include "shell/updater/installed.hpp"
#include "shell/updater/state.hpp"
#include "shell/updater/task.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "updater_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace us = commands::update_state;

const std::string kNewer = R"({"version":"2.0.0","notes":"Nowe","pub_date":"2026-12-01T10:00:00Z","platforms":{
  "linux-x86_64":{"url":"https://127.0.0.1/p.AppImage","signature":"common"},
  "linux-x86_64-deb":{"url":"https://127.0.0.1/p.deb","signature":"c2ln"}}})";
const std::string kOtherSystem =
    R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://127.0.0.1/p.msi","signature":"s"}}})";
const std::string kNoUrl = R"({"version":"2.0.0","signature":"s"})";

std::string state_json(app::App& app) { return commands::update_state_json(updater::update_status(app)); }

class ReleaseCheck : public UpdaterTest {
 protected:
  Result<updater::CheckOutcome> check(const std::vector<std::string>& endpoints) {
    use_endpoints(endpoints);
    return updater::check_release(updater().options(), "1.2.3");
  }
};

TEST_F(ReleaseCheck, EndpointsInOrderUntilOneAnswersWithAManifest) {
  serve("/ok", json_reply(kNewer));
  serve("/no-url", json_reply(kNoUrl));
  serve("/404", HttpsServer::response("HTTP/1.1 404 Not Found", "<html>nie ma</html>"));
  serve("/500", HttpsServer::response("HTTP/1.1 500 Internal Server Error", ""));
  serve("/204", HttpsServer::response("HTTP/1.1 204 No Content", "", {}, false));
  serve("/html", HttpsServer::response("HTTP/1.1 200 OK", "<html>to nie JSON</html>"));

  auto alone = check({"unreachable"});
  ASSERT_FALSE(alone);
  const std::string unreachable = alone.error().message;
  EXPECT_FALSE(unreachable.empty());

  struct Case {
    std::vector<std::string> endpoints;
    std::string failure;  // empty: a manifest was read
    bool found = false;
  };
  const std::vector<Case> cases = {
      {{"unreachable", "/ok"}, "", true},
      {{"/no-url", "/ok"}, "", true},
      {{"unreachable", "/404"}, unreachable},
      {{"/500", "/500"}, std::string(updater::kNoReleaseJson)},
      {{"/ok", "/no-url"}, "", true},
      {{"/500", "/no-url"}, "the `url` field was not set on the updater response"},
      {{"/204", "/ok"}, "", false},
  };
  for (const Case& c : cases) {
    auto r = check(c.endpoints);
    const std::string name = c.endpoints[0] + " " + c.endpoints[1];
    if (!c.failure.empty()) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message, c.failure) << name;
      continue;
    }
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_EQ(std::holds_alternative<updater::check::Found>(*r), c.found) << name;
  }
  // After a 204 the second endpoint is never asked.
  EXPECT_EQ(heads("/ok").size(), 3u);

  // A body that is not JSON ends the check at once, although the next endpoint serves a manifest.
  auto html = check({"/html", "/ok"});
  ASSERT_FALSE(html);
  EXPECT_EQ(heads("/ok").size(), 3u);
  EXPECT_NE(html.error().message, unreachable);
}

TEST_F(ReleaseCheck, AsksForJsonAsTheUpdaterAndPicksThePackageOfItsKind) {
  serve("/ok", json_reply(kNewer));
  auto r = check({"/ok"});
  ASSERT_TRUE(r) << r.error().message;
  const auto& found = std::get<updater::check::Found>(*r).release;
  EXPECT_EQ(found.version, "2.0.0");
  EXPECT_EQ(found.url, "https://127.0.0.1/p.deb");
  EXPECT_EQ(found.signature, "c2ln");
  ASSERT_EQ(heads("/ok").size(), 1u);
  const std::string head = heads("/ok")[0];
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Pontra-Updater/1.2.3\r\n"), std::string::npos) << head;

  struct Case {
    std::string manifest;
    bool newer;
  };
  for (const Case& c : std::vector<Case>{{R"({"version":"v1.2.3","url":"https://h/p","signature":"s"})", false},
                                         {R"({"version":"1.2.2","url":"https://h/p","signature":"s"})", false},
                                         {R"({"version":"1.2.3-rc.1","url":"https://h/p","signature":"s"})", false},
                                         {R"({"version":"1.2.3+build.7","url":"https://h/p","signature":"s"})", true},
                                         {R"({"version":"1.2.4-rc.1","url":"https://h/p","signature":"s"})", true}}) {
    serve("/v", json_reply(c.manifest));
    auto v = check({"/v"});
    ASSERT_TRUE(v) << c.manifest;
    EXPECT_EQ(std::holds_alternative<updater::check::Found>(*v), c.newer) << c.manifest;
  }
}

class UpdateCycle : public UpdaterTest {
 protected:
  bool cycle_running() {
    std::lock_guard lock(updater().cycle_mu);
    return updater().cycle_running;
  }
  // Runs one guarded cycle on the runtime and waits for its end.
  void cycle() {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    app_.runtime()->spawn([](app::App& app, std::shared_ptr<std::promise<void>> d) -> rt::Awaitable<void> {
      co_await updater::update_cycle(app);
      d->set_value();
    }(app_, done));
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  }
};

TEST_F(UpdateCycle, NextCycleStartsTheFullPeriodAfterTheLastOneEnded) {
  // The first cycle takes a minute of virtual time.
  serve("/s", HttpsServer::response("HTTP/1.1 204 No Content", "", {}, false), [this] { clock_.advance(60s); });
  use_endpoints({"/s"});
  updater::spawn_update_task(app_);
  ASSERT_TRUE(eventually([&] { return heads("/s").size() == 1 && !cycle_running(); }));
  EXPECT_EQ(state_json(app_), R"({"state":"up_to_date","at":1700000060})");
  serve("/s", HttpsServer::response("HTTP/1.1 204 No Content", "", {}, false));

  clock_.advance(899s);
  EXPECT_FALSE(eventually([&] { return heads("/s").size() > 1; }, 100ms));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return heads("/s").size() == 2 && !cycle_running(); }));
  EXPECT_EQ(state_json(app_), R"({"state":"up_to_date","at":1700000960})");
  EXPECT_EQ(update_log(), "");
}

TEST_F(UpdateCycle, AManualRequestDuringACycleMakesTheNextCycleTheManualOne) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  serve("/s", HttpsServer::response("HTTP/1.1 204 No Content", "", {}, false), [open] { open.wait_for(30s); });
  use_endpoints({"/s"});
  updater::spawn_update_task(app_);
  ASSERT_TRUE(eventually([&] { return cycle_running() && heads("/s").size() == 1; }));

  // The page's check meets the running cycle: it returns at once and leaves its request for the next one.
  updater().manual_check_requested.store(true);
  cycle();
  EXPECT_EQ(heads("/s").size(), 1u);
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return !cycle_running(); }));
  EXPECT_EQ(state_json(app_), R"({"state":"up_to_date","at":1700000000})") << "the running cycle stayed automatic";

  auto& logs = LogCapture::get();
  (void)logs.take();
  serve("/s", HttpsServer::response("HTTP/1.1 500 Internal Server Error", ""));
  clock_.advance(900s);
  ASSERT_TRUE(eventually([&] { return heads("/s").size() == 2 && !cycle_running(); }));
  EXPECT_EQ(state_json(app_), R"({"state":"offline"})");
  EXPECT_EQ(log_texts(), std::vector<std::string>{
                             "sprawdzenie nieudane (ręczne): Could not fetch a valid release JSON from the remote"});
  bool app_line = false;
  for (const LogRecord& r : logs.take()) {
    app_line |= r.target == "app" && r.message == "aktualizacja: Could not fetch a valid release JSON from the remote";
  }
  EXPECT_TRUE(app_line);
}

TEST_F(UpdateCycle, NoReleaseForThisSystemIsLoggedOncePerRunWhenAutomaticAndEveryTimeWhenManual) {
  serve("/other", json_reply(kOtherSystem));
  use_endpoints({"/other"});
  const std::string line = "brak wydania dla linux w latest.json";
  EXPECT_TRUE(updater::update_run(app_));
  EXPECT_TRUE(updater::update_run(app_));
  EXPECT_EQ(log_texts(), std::vector<std::string>{line});
  EXPECT_EQ(state_json(app_), R"({"state":"unknown"})") << "an automatic cycle puts the previous state back";
  for (int i = 0; i < 2; ++i) {
    updater().manual_check_requested.store(true);
    EXPECT_TRUE(updater::update_run(app_));
    EXPECT_EQ(state_json(app_), R"({"state":"check_failed"})");
  }
  EXPECT_EQ(log_texts(), (std::vector<std::string>{line, line, line}));
}

TEST_F(UpdateCycle, AnAutomaticFailureKeepsThePreviousStateAndANewerReleaseIsHandedOver) {
  serve("/204", HttpsServer::response("HTTP/1.1 204 No Content", "", {}, false));
  serve("/500", HttpsServer::response("HTTP/1.1 500 Internal Server Error", ""));
  serve("/ok", json_reply(kNewer));
  use_endpoints({"/204"});
  ASSERT_TRUE(updater::update_run(app_));
  const std::string up_to_date = R"({"state":"up_to_date","at":1700000000})";
  EXPECT_EQ(state_json(app_), up_to_date);

  use_endpoints({"/500"});
  updater().state.set(us::UpToDate{1700000000});
  auto failed = updater::update_run(app_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, updater::kNoReleaseJson);
  EXPECT_EQ(state_json(app_), up_to_date);

  use_endpoints({"/ok"});
  updater().state.set(us::UpToDate{1700000000});
  updater().manual_check_requested.store(true);
  ASSERT_TRUE(updater::update_run(app_));
  EXPECT_EQ(state_json(app_), R"({"state":"updating","version":"2.0.0"})");
  ASSERT_EQ(handovers_.size(), 1u);
  EXPECT_TRUE(handovers_[0].manual);
  EXPECT_EQ(commands::update_state_json(handovers_[0].previous), up_to_date);
  EXPECT_EQ(handovers_[0].release.url, "https://127.0.0.1/p.deb");
  EXPECT_EQ(handovers_[0].release.signature, "c2ln");
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{"sprawdzenie nieudane: Could not fetch a valid release JSON from the remote",
                                      "znaleziono 2.0.0, pobieram"}));
}

TEST_F(UpdateCycle, AReleaseTheProgramFileAlreadyHoldsIsNotInstalledAgain) {
  serve("/ok", json_reply(kNewer));
  const std::filesystem::path program = dir_ / "pontra";
  struct Case {
    const char* recorded;  // the version the last installation recorded with the program file
    bool file_changed;     // the program file was replaced after that
    bool installs;
  };
  for (const Case c : {Case{"2.0.0", false, false}, Case{"2.1.0", false, false}, Case{"1.9.0", false, true},
                       Case{"2.0.0", true, true}}) {
    put(program, "the program as installed");
    updater::record_installed(dir_.path(), program, c.recorded);
    if (c.file_changed) put(program, "another build of the program");
    use_endpoints({"/ok"}, [&](updater::UpdaterOptions& o) { o.program = program; });
    handovers_.clear();
    for (const bool manual : {false, true}) {
      updater().manual_check_requested.store(manual);
      ASSERT_TRUE(updater::update_run(app_));
      EXPECT_EQ(handovers_.size(), c.installs ? 1u + manual : 0u) << c.recorded << " manual " << manual;
      EXPECT_EQ(state_json(app_),
                c.installs ? R"({"state":"updating","version":"2.0.0"})" : R"({"state":"up_to_date","at":1700000000})")
          << c.recorded;
    }
  }
  EXPECT_EQ(log_texts(), (std::vector<std::string>(4, "znaleziono 2.0.0, pobieram")));
}

TEST_F(UpdateCycle, ACopyThatCannotInstallNamesTheReleaseForTheDownloadPage) {
  serve("/ok", json_reply(kNewer));
  use_endpoints({"/ok"}, [](updater::UpdaterOptions& o) { o.package_kind = "unknown"; });
  const std::string line = "znaleziono 2.0.0, do pobrania ze strony programu";
  for (const bool manual : {false, false, true}) {
    updater().manual_check_requested.store(manual);
    ASSERT_TRUE(updater::update_run(app_));
    EXPECT_EQ(state_json(app_), R"({"state":"available","version":"2.0.0"})");
  }
  EXPECT_TRUE(handovers_.empty());
  EXPECT_EQ(log_texts(), (std::vector<std::string>{line, line})) << "automatic cycles say it once";

  // Run from an AppImage, the same build replaces that file.
  TempDir apps;
  use_endpoints({"/ok"}, [&](updater::UpdaterOptions& o) {
    o.package_kind = "unknown";
    o.appimage = apps / "Pontra.AppImage";
  });
  ASSERT_TRUE(updater::update_run(app_));
  EXPECT_EQ(handovers_.size(), 1u);
  EXPECT_EQ(state_json(app_), R"({"state":"updating","version":"2.0.0"})");
}

TEST_F(UpdateCycle, AVersionPausedAfterAFailedInstallationIsNeitherAnnouncedNorFetched) {
  serve("/ok", json_reply(kNewer));
  std::vector<std::string> published;
  use_endpoints({"/ok"}, [&](updater::UpdaterOptions& o) {
    o.observe_status = [&](const commands::UpdateState& s) { published.push_back(commands::update_state_json(s)); };
  });
  updater().state.set(us::UpToDate{1700000000});
  updater().failed_install.set(updater::Updater::FailedInstall{"2.0.0", clock_.now()});
  const std::string up_to_date = R"({"state":"up_to_date","at":1700000000})";
  const std::string updating = R"({"state":"updating","version":"2.0.0"})";
  clock_.advance(23h);
  ASSERT_TRUE(updater::update_run(app_));
  EXPECT_EQ(published, (std::vector<std::string>{R"({"state":"checking"})", up_to_date}));
  EXPECT_TRUE(log_texts().empty());
  EXPECT_TRUE(handovers_.empty());

  // A person who asks gets it tried again; so does an automatic cycle once the pause is over.
  updater().manual_check_requested.store(true);
  ASSERT_TRUE(updater::update_run(app_));
  clock_.advance(1h);
  ASSERT_TRUE(updater::update_run(app_));
  EXPECT_EQ(handovers_.size(), 2u);
  EXPECT_EQ(published.back(), updating);
  EXPECT_EQ(log_texts(), (std::vector<std::string>(2, "znaleziono 2.0.0, pobieram")));
}

}  // namespace
}  // namespace pontra::test
