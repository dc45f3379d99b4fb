// The report and problem commands called by a page in a real web view through the command bridge: a report PDF
// that qpdf accepts, and the problem report brought up in a hidden main window.

#include <cstdio>

#include "crypto/encoding.hpp"
#include "engine/util/json.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

class ProblemPage : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_->start_runtime(2);
    app_->set_shell(shell_.get());
    commands::Registry reg(shell_->commands(), {app_.get(), &cells_, &util::system_clock()});
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());
    ui::WindowSetup s;
    s.label = "main";
    s.page = "probe.html";
    s.size = {320, 240};
    open_probe(s);
  }
  void TearDown() override {
    app_->stop_runtime(std::chrono::seconds(5));
    ShellTest::TearDown();
    app_.reset();
  }
  // No page calls these yet; the main probe reaches them.
  std::vector<appconfig::CommandSet> page_commands() const override {
    auto sets = ShellTest::page_commands();
    sets.push_back({"main", {"problem_open", "report_pdf"}});
    return sets;
  }

  TempDir dir_;
  commands::ControlCells cells_;
  std::unique_ptr<app::App> app_;
};

TEST_F(ProblemPage, ReportPdfReachesThePageAsBase64OfAValidPdf) {
  const json::Value answer =
      invoke("main", "report_pdf",
             R"({"json":"{\"lang\":\"pl\",\"number\":\"20261216-0930\",\"client\":{\"computer\":\"biuro-01\"},)"
             R"(\"summary\":\"Komputer sprawny, dysk do wymiany.\",\"note\":\"Zażółć gęślą jaźń\"}"})");
  const json::Value* b64 = answer.find("ok");
  ASSERT_TRUE(b64 && b64->is_string()) << json::write(answer);
  auto pdf = crypto::base64_padded_decode(*b64->as_string());
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string path = (dir_ / "raport.pdf").string();
  put(path, std::string(pdf->begin(), pdf->end()));
  std::FILE* p = ::popen(("qpdf --check " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("No syntax or stream encoding errors"), std::string::npos) << out;

  EXPECT_EQ(json::write(invoke("main", "report_pdf", R"({"json":"[1]"})")), R"({"err":"bad_report"})");
}

TEST_F(ProblemPage, ProblemOpenShowsTheHiddenMainWindowAndTellsItsPage) {
  ASSERT_TRUE(shell_->hide("main"));
  ASSERT_TRUE(pump_until([&] { return shell_->is_visible("main").value_or(true) == false; }));
  auto got = run_js("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    const heard = new Promise((resolve) => bridge.listen("problem-open", resolve));
    const answer = await bridge.invoke("problem_open", {session: "s-7"});
    const event = await heard;
    return JSON.stringify({answer, event});
  )JS",
                    {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, R"({"answer":null,"event":{"event":"problem-open","payload":"s-7"}})");
  EXPECT_EQ(shell_->is_visible("main").value_or(false), true);
}

}  // namespace
}  // namespace pontra::test
