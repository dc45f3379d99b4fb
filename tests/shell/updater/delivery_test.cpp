// The rest of an update cycle against a local HTTPS server, in virtual time: the download with its progress and
// signature check, the wait while sessions run, install-now, the countdown, the preparation of the host, the
// installation's limit and watchdog, and the restart.

#include "shell/updater/delivery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "engine/host/cmd.hpp"
#include "engine/host/service.hpp"
#include "shell/core/app_state.hpp"
#include "shell/support/fake_host.hpp"
#include "shell/updater/state.hpp"
#include "shell/updater/task.hpp"
#include "support/eventually.hpp"
#include "support/minisign_signer.hpp"
#include "updater_fixture.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace progress = commands::progress;

std::string elf_bytes(std::size_t size, char fill) {
  std::string s =
      "\x7F"
      "ELF";
  s.resize(size, fill);
  return s;
}

class Delivery : public UpdaterTest {
 protected:
  Delivery() {
    fs::create_directories(dir_ / "keys");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "apps");
    put(appimage_, elf_bytes(100, 'o'));
    signer_ = std::make_unique<MinisignSigner>(dir_ / "keys");
    app_.host_wiring.start = [this](app::App&, host::HostStartArgs, rt::Sender<host::HostEvent> events) {
      std::lock_guard lock(mu_);
      started_.push_back(std::make_unique<FakeHost>(std::move(events)));
      return started_.back()->handle();
    };
    app_.state()->host.set(host_.handle());
    configure();
  }
  ~Delivery() override {
    app_.stop_runtime(5s);
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  void configure(const std::function<void(updater::UpdaterOptions&)>& tweak = {}) {
    updater::UpdaterOptions o;
    o.anchors.pem = pki().ca_pem;
    o.pubkey = signer_->public_key_base64();
    o.package_kind = "appimage";
    o.appimage = appimage_;
    o.temp_folders = {dir_ / "tmp"};
    o.clock = &clock_;
    o.recheck = 2ms;
    o.restart = [this](app::App&) { ++restarts_; };
    o.observe_progress = [this](const commands::UpdateProgress& p) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(clock_.now(), p);
    };
    if (tweak) tweak(o);
    app_.updater = std::make_unique<updater::Updater>(std::move(o));
  }
  // Serves `body` at /p, signed (for the release's version, unless told otherwise), and hands over a release that
  // names it.
  updater::Handover release(const std::string& body, bool manual = false,
                            std::string trusted_comment = "version:2.0.0") {
    serve("/p", HttpsServer::response("HTTP/1.1 200 OK", body));
    return handover(base64_text(signer_->sign(body, trusted_comment)), manual);
  }
  updater::Handover handover(std::string signature, bool manual = false) {
    updater::Handover h;
    h.manual = manual;
    h.release = {"2.0.0", url("/p"), std::move(signature), 300s};
    return h;
  }
  std::future<Result<void>> start(updater::Handover h) {
    return std::async(std::launch::async, [this, h = std::move(h)] { return updater::install_release(app_, h); });
  }
  template <class T>
  std::vector<std::pair<util::Clock::time_point, T>> seen() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<util::Clock::time_point, T>> out;
    for (const auto& [at, p] : seen_) {
      if (const T* v = std::get_if<T>(&p)) out.emplace_back(at, *v);
    }
    return out;
  }
  bool logged(const std::string& text) {
    auto texts = log_texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  void add_session(const std::string& id, const std::string& name, bool active = true) {
    app::SessionInfo info;
    info.session = id;
    info.from_id = "111222333";
    info.from_name = name;
    info.active = active;
    app_.state()->sessions.with([&](app::KeyedMap<app::SessionInfo>& s) { s[id] = info; });
  }
  std::vector<host::cmd::SendChat> chats() {
    return host_.with_commands([](const std::vector<host::HostCmd>& cmds) {
      std::vector<host::cmd::SendChat> out;
      for (const host::HostCmd& c : cmds) {
        if (auto* chat = std::get_if<host::cmd::SendChat>(&static_cast<const host::HostCmdVariant&>(c))) {
          out.push_back(*chat);
        }
      }
      return out;
    });
  }
  std::size_t started() {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  // Installer stubs on PATH: pkexec hangs with a child of its own, whose pid it writes.
  void hanging_installer() {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    put(bin / "pkexec", "#!/bin/sh\n/bin/sleep 600 &\necho $! > '" + (dir_ / "child.pid").string() + "'\nwait\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", bin.c_str(), 1);
  }
  std::string deb_bytes() {
    std::string s = "!<arch>\ndebian-binary   ";
    s.resize(200, 'd');
    return s;
  }

  std::mutex mu_;
  fs::path appimage_ = dir_ / "apps" / "Pontra.AppImage";
  std::unique_ptr<MinisignSigner> signer_;
  FakeHost host_;
  std::vector<std::unique_ptr<FakeHost>> started_;
  std::vector<std::pair<util::Clock::time_point, commands::UpdateProgress>> seen_;
  std::atomic<int> restarts_{0};
  std::string old_path_;
};

TEST_F(Delivery, WithoutSessionsTheDownloadGoesStraightToTheInstallationAndTheRestart) {
  const std::string fresh = elf_bytes(400 * 1024, 'n');
  auto r = start(release(fresh)).get();
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> expected;
  for (int p = 10; p <= 100; p += 10) expected.push_back("pobrano " + std::to_string(p) + "%");
  for (const char* line : {"pobrano 409600 B, podpis zweryfikowany", "sesje 0, przygotowanie", "instaluję",
                           "zainstalowano 2.0.0, restart"}) {
    expected.emplace_back(line);
  }
  EXPECT_EQ(log_texts(), expected);
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(slurp(appimage_), fresh);

  auto downloading = seen<progress::Downloading>();
  ASSERT_GE(downloading.size(), 10u);
  EXPECT_DOUBLE_EQ(downloading.back().second.progress, 1.0);
  EXPECT_TRUE(std::is_sorted(downloading.begin(), downloading.end(),
                             [](const auto& a, const auto& b) { return a.second.progress < b.second.progress; }));
  EXPECT_EQ(seen<progress::Installing>().size(), 1u);
  EXPECT_TRUE(seen<progress::Waiting>().empty());
  // The host was stopped and taken out; nothing started it again.
  EXPECT_TRUE(host_.wait_until([](const auto& cmds) {
    return std::any_of(cmds.begin(), cmds.end(), [](const host::HostCmd& c) {
      return std::holds_alternative<host::cmd::Shutdown>(static_cast<const host::HostCmdVariant&>(c));
    });
  }));
  EXPECT_FALSE(app_.state()->host.copy().has_value());
  EXPECT_EQ(started(), 0u);
  EXPECT_EQ(commands::update_state_json(updater::update_status(app_)), R"({"state":"unknown"})");
}

TEST_F(Delivery, AChunkedDownloadReportsNoProgressAndARefusedPackageEndsNothing) {
  configure([](updater::UpdaterOptions& o) { o.package_kind = "rpm"; });
  add_session("s1", "Ewa");
  const std::string body = elf_bytes(3000, 'c');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    chunked += fmt::format("{:x}\r\n{}\r\n", 1000, body.substr(at, 1000));
  }
  chunked += "0\r\n\r\n";
  serve("/p", chunked);
  auto r = start(handover(base64_text(signer_->sign(body, "version:2.0.0")))).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "instalacja nieudana: invalid updater binary format");
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"pobrano 3000 B, podpis zweryfikowany",
                                                   "instalacja nieudana: invalid updater binary format"}));
  for (const auto& [at, d] : seen<progress::Downloading>()) EXPECT_EQ(d.progress, 0.0);
  EXPECT_FALSE(seen<progress::Downloading>().empty());
  EXPECT_EQ(seen<progress::Failed>().size(), 1u);
  EXPECT_EQ(commands::update_state_json(updater::update_status(app_)), R"({"state":"check_failed"})");
  // Refused while the session still ran: no wait, no preparation, the host never asked or stopped.
  EXPECT_TRUE(seen<progress::Waiting>().empty());
  EXPECT_TRUE(seen<progress::Installing>().empty());
  EXPECT_TRUE(host_.kinds().empty());
  EXPECT_TRUE(app_.state()->host.copy().has_value());
  EXPECT_EQ(started(), 0u);
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(slurp(appimage_), elf_bytes(100, 'o'));
}

TEST_F(Delivery, APackageThatCannotBeInstalledIsRefusedBeforeAnySessionEnds) {
  std::string rpm = "\xED\xAB\xEE\xDB";
  rpm.append(200, 'r');
  struct Case {
    const char* kind;
    bool appimage;  // the program runs from an AppImage
    std::string body;
    std::string trusted_comment;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"appimage", true, elf_bytes(100, 'n'), "", "the update's signature names no version"},
      {"rpm", false, rpm, "", "the update's signature names no version"},
      {"appimage", false, elf_bytes(100, 'n'), "version:2.0.0", "the running program is not an AppImage"},
  };
  for (const Case& c : cases) {
    configure([&](updater::UpdaterOptions& o) {
      o.package_kind = c.kind;
      if (!c.appimage) o.appimage.reset();
    });
    add_session("s1", "Ewa");
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    auto r = start(release(c.body, false, c.trusted_comment)).get();
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().message, "instalacja nieudana: " + c.failure);
    EXPECT_EQ(log_texts().back(), r.error().message);
    EXPECT_EQ(seen<progress::Failed>().size(), 1u) << c.kind;
    EXPECT_TRUE(seen<progress::Waiting>().empty()) << c.kind;
    EXPECT_EQ(commands::update_state_json(updater::update_status(app_)), R"({"state":"check_failed"})");
    // An automatic cycle leaves the refused version alone for a while.
    EXPECT_TRUE(updater::install_paused(updater(), "2.0.0")) << c.kind;
  }
  EXPECT_FALSE(logged("sesje 1, przygotowanie"));
  EXPECT_TRUE(host_.kinds().empty());
  EXPECT_TRUE(app_.state()->host.copy().has_value());
  EXPECT_EQ(started(), 0u);
  EXPECT_EQ(slurp(appimage_), elf_bytes(100, 'o'));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Delivery, AnInstalledReleaseIsNotInstalledAgainByTheOldProcess) {
  const std::string fresh = elf_bytes(100, 'n');
  serve("/latest.json", json_reply(fmt::format(R"({{"version":"2.0.0","url":"{}","signature":"{}"}})", url("/p"),
                                               base64_text(signer_->sign(fresh, "version:2.0.0")))));
  serve("/p", HttpsServer::response("HTTP/1.1 200 OK", fresh));
  // The restart does not happen here: this process, still 1.2.3, checks again.
  configure([this](updater::UpdaterOptions& o) {
    o.endpoints = {url("/latest.json")};
    o.install = updater::install_release;
    o.program = appimage_;
  });
  ASSERT_TRUE(updater::update_run(app_));
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(slurp(appimage_), fresh);
  for (const bool manual : {false, true}) {
    updater().manual_check_requested.store(manual);
    ASSERT_TRUE(updater::update_run(app_));
  }
  EXPECT_EQ(heads("/p").size(), 1u);
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(commands::update_state_json(updater::update_status(app_)), R"({"state":"up_to_date","at":1700000000})");
  const auto texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "znaleziono 2.0.0, pobieram"), 1);
}

TEST_F(Delivery, AFailedDownloadTouchesNeitherTheHostNorTheDisk) {
  configure([](updater::UpdaterOptions& o) { o.max_package_bytes = 1000; });
  fs::create_directories(dir_ / "keys2");
  MinisignSigner other(dir_ / "keys2");
  const std::string body = elf_bytes(900, 'x');
  serve("/big", HttpsServer::response("HTTP/1.1 200 OK", elf_bytes(5000, 'b')));
  serve("/p", HttpsServer::response("HTTP/1.1 200 OK", body));
  struct Case {
    std::string path;
    std::string signature;
    std::string failure;  // the whole text, or a part of it
  };
  const std::vector<Case> cases = {
      {"/missing", signer_->sign(body), "Download request failed with status: 404 Not Found"},
      {"/big", signer_->sign(body), "the update package is larger than 1000 bytes"},
      {"/p", other.sign(body), "the update signature does not hold"},
      {"/p", signer_->sign(body, "version:2.0.1"),
       "The update was signed for version 2.0.1 but the update endpoint announced version 2.0.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    updater::Handover h = handover(base64_text(c.signature));
    h.release.url = url(c.path);
    auto r = start(h).get();
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message.find(c.failure), std::string::npos) << r.error().message;
    EXPECT_EQ(log_texts().back(), "pobieranie nieudane: " + r.error().message);
    EXPECT_EQ(seen<progress::Failed>().size(), 1u) << c.path;
    if (c.path != "/p") {
      EXPECT_TRUE(seen<progress::Downloading>().empty()) << c.path;
    }
  }
  EXPECT_EQ(commands::update_state_json(updater::update_status(app_)), R"({"state":"check_failed"})");
  EXPECT_EQ(host_.shutdowns(), 0);
  EXPECT_TRUE(app_.state()->host.copy().has_value());
  EXPECT_EQ(started(), 0u);
  // Nothing of the download was written anywhere.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_EQ(slurp(appimage_), elf_bytes(100, 'o'));
}

TEST_F(Delivery, ASessionEndingDuringTheWaitStartsTheInstallationWithinOnePoll) {
  add_session("s1", "Ewa");
  auto job = start(release(elf_bytes(100, 'n')));
  ASSERT_TRUE(eventually([&] { return !seen<progress::Waiting>().empty(); }));
  EXPECT_TRUE(logged("2.0.0 pobrana, instalacja po zakończeniu sesji (Ewa)"));
  const auto waiting = seen<progress::Waiting>().front().second;
  EXPECT_EQ(waiting.with, "Ewa");
  EXPECT_TRUE(waiting.can_now);
  add_session("s1", "Ewa", false);
  clock_.advance(3s);
  ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(job.get());
  EXPECT_TRUE(logged("brak sesji - instaluję"));
  EXPECT_TRUE(logged("sesje 0, przygotowanie"));
  EXPECT_TRUE(seen<progress::Countdown>().empty());
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(Delivery, InstallNowCountsOnlyAfterTheDownloadAndSkipsNoticeAndCountdown) {
  add_session("s1", "Ewa");
  updater().notice.set("Aktualizacja za {s} s");
  updater::Handover h = release(elf_bytes(100, 'n'));
  // Pressed while the package is still being served: dropped when the download ends.
  serve("/p", HttpsServer::response("HTTP/1.1 200 OK", elf_bytes(100, 'n')),
        [this] { updater().install_now_requested.store(true); });
  auto job = start(h);
  ASSERT_TRUE(eventually([&] { return !seen<progress::Waiting>().empty(); }));
  updater().install_now_requested.store(true);
  clock_.advance(3s);
  ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(job.get());
  const auto texts = log_texts();
  EXPECT_EQ(
      std::vector<std::string>(texts.end() - 5, texts.end()),
      (std::vector<std::string>{"2.0.0 pobrana, instalacja po zakończeniu sesji (Ewa)", "zainstaluj teraz - rozłączam",
                                "sesje 1, przygotowanie", "instaluję", "zainstalowano 2.0.0, restart"}));
  EXPECT_TRUE(seen<progress::Countdown>().empty());
  EXPECT_TRUE(chats().empty());
  EXPECT_FALSE(updater().install_now_requested.load());
}

TEST_F(Delivery, AtTheWaitLimitTheViewersAreWarnedAndThirtySecondsCountedDown) {
  configure([](updater::UpdaterOptions& o) { o.wait_limit = 6s; });
  add_session("s1", "Ewa");
  updater().notice.set("Aktualizacja za {s} s, {s}!");
  auto job = start(release(elf_bytes(100, 'n')));
  // Each report moves time by its step: 3 s per wait poll, 1 s per countdown second.
  std::size_t waits = 0, counts = 0;
  while (job.wait_for(2ms) != std::future_status::ready) {
    const std::size_t w = seen<progress::Waiting>().size(), c = seen<progress::Countdown>().size();
    if (w > waits) clock_.advance(3s);
    if (c > counts) clock_.advance(1s);
    waits = w;
    counts = c;
  }
  ASSERT_TRUE(job.get());
  EXPECT_EQ(waits, 2u);
  EXPECT_TRUE(logged("sesja trwa ponad limit czekania - instaluję z zapowiedzią"));
  EXPECT_TRUE(logged("sesje 1, przygotowanie"));
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].session, "s1");
  EXPECT_EQ(sent[0].text, "Aktualizacja za 30 s, 30!");
  const auto countdown = seen<progress::Countdown>();
  ASSERT_EQ(countdown.size(), 30u);
  for (std::size_t i = 0; i < countdown.size(); ++i) {
    EXPECT_EQ(countdown[i].second.s, 30 - i);
    if (i > 0) {
      EXPECT_EQ(countdown[i].first - countdown[i - 1].first, 1s);
    }
  }
}

TEST_F(Delivery, AnInstallerPastItsLimitIsKilledAndTheHostComesBackOnce) {
  configure([](updater::UpdaterOptions& o) { o.package_kind = "deb"; });
  hanging_installer();
  auto job = start(release(deb_bytes(), false, "version:2.0.0"));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "child.pid") && !slurp(dir_ / "child.pid").empty(); }));
  clock_.advance(45s);
  ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  auto r = job.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "instalacja trwała ponad 45 s - przerwana");
  EXPECT_EQ(log_texts().back(), "instalacja trwała ponad 45 s - przerwana");
  const pid_t child = std::stoi(slurp(dir_ / "child.pid"));
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
  EXPECT_TRUE(eventually([&] { return !updater().install_alive->load(); }));
  EXPECT_EQ(started(), 1u);
  // The watchdog's minute passes: it finds the outcome handled.
  clock_.advance(20s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started(), 1u);
  EXPECT_FALSE(logged("watchdog: instalacja nie skończyła się w 60 s - host wraca online"));

  // The next automatic cycle leaves the failed version alone for a while.
  EXPECT_TRUE(updater::install_paused(updater(), "2.0.0"));
  clock_.advance(updater().options().failed_retry_pause);
  EXPECT_FALSE(updater::install_paused(updater(), "2.0.0"));
}

TEST_F(Delivery, AnInstallationHangingPastTheWatchdogsMinuteGetsTheHostBackOnce) {
  configure([](updater::UpdaterOptions& o) {
    o.package_kind = "deb";
    o.install_limit = 90s;
  });
  hanging_installer();
  auto job = start(release(deb_bytes(), false, "version:2.0.0"));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "child.pid") && !slurp(dir_ / "child.pid").empty(); }));
  clock_.advance(60s);
  ASSERT_TRUE(eventually([&] { return started() == 1; }));
  EXPECT_TRUE(logged("watchdog: instalacja nie skończyła się w 60 s - host wraca online"));
  clock_.advance(30s);
  ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(job.get());
  EXPECT_EQ(log_texts().back(), "instalacja trwała ponad 45 s - przerwana");
  EXPECT_EQ(started(), 1u);
}

}  // namespace
}  // namespace pontra::test
