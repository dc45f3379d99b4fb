// The technician's tools between two instances: the process list asked for from the viewer, allowed in words at
// the host, a process the test started there ended from the table, the host's system overview, and the session's
// report saved as a PDF that holds the process list. A text typed key by key from the tools reaches the window
// that has the keyboard focus at the host whole, nothing lost, doubled or swapped.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/session_pair.hpp"
#include "e2e/steps.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_text_window.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

// A busy process of a name no other one has: busy, so it is among the first rows of the list (sorted by CPU) that
// the report keeps.
const std::string kProcessName = own_process_name("zegarek-t");

class ToolsRun : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  void click(const std::string& selector) {
    ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector(" + quoted(selector) + ");", 30s))
        << selector << page_text(*viewer_, viewer_label_);
    ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector(" + quoted(selector) + ").click(); return true;"));
  }

  // The host's drawer shows one question of this kind: its words, after Allow was clicked.
  std::string allow_at_host(const std::string& kind) {
    const std::string q = "document.querySelector('#questions li[data-kind=" + kind + "]')";
    if (!host_->wait_true(accept_label_, "const b = " + q + "?.querySelector('button.allow');"
                                         " return !!b && !b.classList.contains('settling');", 30s))
      return "(no question)" + page_text(*host_, accept_label_);
    const auto words = host_->eval(accept_label_, "const q = " + q + R"JS(;
      const text = q.querySelector(".what").textContent;
      q.querySelector("button.allow").click();
      return text;)JS");
    const auto s = words ? words->as_string() : std::nullopt;
    return s ? std::string(*s) : std::string();
  }
};

TEST_F(ToolsRun, ProcessesOverviewAndTheReportPdf) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  // Started once the session runs: its load stays out of the connection's way.
  TempDir dir;
  auto sleeper = start_named_busy(dir.path(), kProcessName);
  ASSERT_TRUE(sleeper && sleeper->running());

  // Tools → Processes: the person at the host is asked in words, and the table lists the process.
  ASSERT_NO_FATAL_FAILURE(click("[data-role=tools]"));
  ASSERT_NO_FATAL_FAILURE(click(".tools .modules button[data-module=processes]"));
  ASSERT_NO_FATAL_FAILURE(click("[data-role=tools-run]"));
  EXPECT_EQ(allow_at_host("module"), "The caller wants to see the list of running programs (processes).");
  ASSERT_TRUE(viewer_->wait_true(viewer_label_,
                                 std::string("const f = document.querySelector('[data-role=tools-filter]');"
                                             "if (!f) return false; f.value = ") +
                                     quoted(kProcessName) + R"JS(; f.dispatchEvent(new Event("input"));
    const rows = document.querySelectorAll("[data-role=tools-table] tbody tr");
    return rows.length === 1 && rows[0].querySelector("td").textContent === )JS" +
                                     quoted(kProcessName) + ";",
                                 60s))
      << page_text(*viewer_, viewer_label_);
  viewer_->snapshot(viewer_label_, "e2e-viewer-tools-processes");

  // Ending it from the table asks the technician, then the person at the host, and ends it there.
  ASSERT_NO_FATAL_FAILURE(click("[data-role=tools-table] tbody tr .row-action"));
  ASSERT_NO_FATAL_FAILURE(click("[data-role=tools-confirm] [data-role=confirm-yes]"));
  const std::string asked = allow_at_host("module");
  EXPECT_NE(asked.find(kProcessName), std::string::npos) << asked;
  EXPECT_NE(asked.find(std::to_string(sleeper->pid())), std::string::npos) << asked;
  EXPECT_TRUE(eventually([&] { return !sleeper->running(); }, 30s))
      << "the process still runs on the host" << page_text(*viewer_, viewer_label_);

  // The system overview shows the host's own report.
  ASSERT_NO_FATAL_FAILURE(click("[data-tab=overview]"));
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=tools-panel]')?.textContent"
                                 ".includes(" +
                                     quoted(names.release) + ");",
                                 60s))
      << page_text(*viewer_, viewer_label_);
  viewer_->snapshot(viewer_label_, "e2e-viewer-tools-overview");

  // The report saved from the session holds the process list.
  const std::filesystem::path pdf = dir.path() / "raport.pdf";
  json::Value save = json::Value::object();
  save.add("op", "save_to");
  save.add("path", pdf.string());
  ASSERT_EQ(json::write(viewer_->call(save)), R"({"ok":true})");
  ASSERT_NO_FATAL_FAILURE(click("header.toolbar [data-role=report]"));
  ASSERT_NO_FATAL_FAILURE(click("[data-role=report-save]"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-role=report-result]');", 60s));
  ASSERT_TRUE(std::filesystem::exists(pdf)) << page_text(*viewer_, viewer_label_);
  const auto text = pdf_text(pdf);
  ASSERT_TRUE(text) << "pdftotext failed";
  EXPECT_NE(text->find(kProcessName), std::string::npos) << *text;
}

TEST_F(ToolsRun, TypedTextArrivesAtTheFocusedWindowExactly) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  X11TextWindow window(host_->world().display());
  ASSERT_TRUE(window.ok());
  // 200 characters: upper and lower case, digits, punctuation, spaces, Polish letters, and runs of one
  // character (the same key map twice in a row).
  const std::string piece = "Zażółć gęślą jaźń ĄĘŚĆŻŹŃÓŁ 0123456789 AAbb!!?? @#$%^&*()-_=+[]{};:'\",.<>/\\|`~ ";
  const std::string text = [&] {
    std::string out;
    std::size_t pos = 0;
    for (int chars = 0; chars < 200; ++chars) {
      const std::size_t start = pos % piece.size();
      std::size_t len = 1;
      while (start + len < piece.size() && (static_cast<unsigned char>(piece[start + len]) & 0xC0) == 0x80) ++len;
      out += piece.substr(start, len);
      pos = start + len;
    }
    return out;
  }();

  ASSERT_NO_FATAL_FAILURE(click("[data-role=type]"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_,
                                 "const a = document.querySelector('[data-role=type-text]');"
                                 "if (!a) return false; a.value = " +
                                     quoted(text) + R"JS(;
    a.dispatchEvent(new Event("input")); return true;)JS",
                                 30s));
  ASSERT_NO_FATAL_FAILURE(click("[data-role=type-keys]"));
  ASSERT_TRUE(viewer_->wait_true(
      viewer_label_, "return document.querySelector('[data-role=type-state]')?.dataset.phase === 'done';", 120s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  viewer_->snapshot(viewer_label_, "e2e-viewer-type-keys-done");
  EXPECT_TRUE(eventually([&] { return window.presses() >= 200; }, 10s)) << window.presses();
  EXPECT_EQ(window.presses(), 200u);
  EXPECT_EQ(window.text(), text) << window.log();
}

}  // namespace
}  // namespace pontra::test
