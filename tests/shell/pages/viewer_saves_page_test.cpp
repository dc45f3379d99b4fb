// The viewer's report panel and screenshot button over the real save commands: a save onto a full disk, a
// read-only disk or a path whose folder is a file tells in the page's words what was not saved and why, in Polish
// and in English, and the program's log says so.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "engine/util/clock.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/pages/viewer_page_fixture.hpp"
#include "shell/problem/saves.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

// A small memory disk mounted for the test (root only), filled up or read-only; unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a filler file until the disk refuses more.
  void fill() {
    std::ofstream out(at_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) out.flush();
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class ViewerSavesTest : public ViewerPageTest {
 protected:
  void SetUp() override {
    ViewerPageTest::SetUp();
    if (HasFatalFailure()) return;
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{},
                                                 std::nullopt));
    app_->start_runtime(2);
    app_->set_shell(shell_.get());
    // The saves are the program's own commands; everything else the page calls stays scripted.
    commands::Registry reg(shell_->commands(), {app_.get(), &cells_, &util::system_clock()});
    problem::register_report_file_commands(reg);
    ASSERT_TRUE(reg.finish());
    LogCapture::get().take();
  }
  void TearDown() override {
    ui::set_file_dialogs(nullptr);
    if (app_) app_->stop_runtime(std::chrono::seconds(5));
    ViewerPageTest::TearDown();
    app_.reset();
  }
  // The save lines of the program's log since the last call.
  static std::vector<std::string> save_lines() {
    std::vector<std::string> out;
    for (const LogRecord& r : LogCapture::get().take()) {
      if (r.target == problem::kLog) out.push_back(r.message);
    }
    return out;
  }

  TempDir dir_;
  commands::ControlCells cells_;
  std::unique_ptr<app::App> app_;
};

TEST_F(ViewerSavesTest, AFailedSaveSaysWhatWasNotSavedAndWhyAndIsLogged) {
  const std::string session = connected_viewer();
  ASSERT_FALSE(session.empty());
  bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"audio":false},
    "screens":[],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  bridge_->send_binary(pattern_frame(1280, 720));
  ASSERT_TRUE(acked(1));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=shot]').disabled"));

  struct Case {
    fs::path chosen;
    const char* pl;
    const char* en;
    std::string logged;
  };
  std::vector<Case> cases;
  // A regular file where the folder should be: refused even for root.
  put(dir_ / "plik", "to nie folder");
  cases.push_back({dir_ / "plik" / "zapis", "Wybrany folder nie istnieje.", "The chosen folder does not exist.",
                   std::strerror(ENOTDIR)});
  SmallDisk full(dir_ / "pelny", "size=64k,mode=0777");
  if (full.mounted()) {
    full.fill();
    cases.push_back({dir_ / "pelny" / "zapis", "Na dysku zabrakło miejsca.", "The disk ran out of space.",
                     std::strerror(ENOSPC)});
  }
  SmallDisk read_only(dir_ / "tylko-odczyt", "size=64k,ro");
  if (read_only.mounted()) {
    cases.push_back({dir_ / "tylko-odczyt" / "zapis", "Ten dysk lub folder jest tylko do odczytu.",
                     "This disk or folder is read-only.", std::strerror(EROFS)});
  }
  if (!full.mounted()) std::cerr << "no memory disk could be mounted: the full and read-only disks are not tried\n";

  js(kLabel, "(document.querySelector('[data-role=report]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-save]')"));
  for (const char* lang : {"pl", "en"}) {
    emit(kLabel, "lang-changed", fmt::format(R"({{"lang":"{}"}})", lang));
    const bool polish = std::string_view(lang) == "pl";
    ASSERT_TRUE(wait_js(kLabel, std::string("document.documentElement.lang === '") + lang + "'"));
    for (const Case& c : cases) {
      const std::string why = polish ? c.pl : c.en;
      ScriptedDialogs::install(fs::path(c.chosen.string() + ".pdf"));
      ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-save]')"));
      js(kLabel, "(document.querySelector('[data-role=report-save]').click(), 0)");
      const std::string report_words =
          std::string(polish ? "Raport nie został zapisany. " : "The report was not saved. ") + why;
      ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-result][role=alert]')?.textContent === " +
                                      json::write(json::Value(report_words))))
          << lang << " " << c.chosen << ": " << text(kLabel, "[data-role=report-result]");

      ScriptedDialogs::install(fs::path(c.chosen.string() + ".png"));
      js(kLabel, "(document.querySelector('[data-role=shot]').click(), 0)");
      const std::string shot_words =
          std::string(polish ? "Zrzut ekranu nie został zapisany. " : "The screenshot was not saved. ") + why;
      ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=shot-note][role=alert]')?.textContent === " +
                                      json::write(json::Value(shot_words))))
          << lang << " " << c.chosen << ": " << text(kLabel, "[data-role=shot-note]");
      EXPECT_EQ(save_lines(), (std::vector<std::string>{"raport PDF nie został zapisany: " + c.logged,
                                                        "zrzut ekranu nie został zapisany: " + c.logged}))
          << c.chosen;
    }
    js(kLabel, "(document.querySelector('[data-role=report-result]').scrollIntoView(), 0)");
    snapshot(kLabel, std::string("viewer-save-failed-") + lang);
  }
  EXPECT_FALSE(fs::exists(dir_ / "pelny" / "zapis.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "pelny" / "zapis.png"));
}

}  // namespace
}  // namespace pontra::test
