// One support session as a technician and a helped person hold it, through the pages only, on two X servers with
// the local signalling server and the installed codec: the helped person's main window shows the ID and takes an
// unattended password in its Security tab; the technician dials the ID without the password first (asked at the
// computer, with the warning against scammers) and with it later (no question). On the way: the picture, a click
// and keys, chat both ways, files both ways with their questions and a rename, the clipboards both ways, the tools,
// a recording read by ffprobe, the service report read by pdftotext and pdfinfo, and the host's History. Every step
// leaves a picture of its page in the screens folder ("tour-NN-...").

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/session_pair.hpp"
#include "e2e/steps.hpp"
#include "e2e/xtest.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_output.hpp"
#include "support/x11_text_window.hpp"
#include "support/xclip.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Lipa-na-rogu-1987";
constexpr const char* kTechnician = "Marek Zieliński";
const std::string kProcessName = own_process_name("zegarek-s");
// X key codes of the standard keyboard map: h, e, j and Return.
constexpr std::uint8_t kKeys[] = {43, 26, 44, 36};

// A line of `n` characters (not bytes) that says where it is, so a cut or a doubled piece shows; it ends in a digit.
std::string long_line(const std::string& lead, std::size_t n) {
  std::string out = lead;
  std::size_t chars = 0;
  for (const char b : lead) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  for (int i = 0; chars < n; ++i) {
    const std::string piece = " " + std::to_string(i);
    const std::size_t take = std::min(piece.size(), n - chars);
    out += piece.substr(0, take);
    chars += take;
  }
  if (out.back() == ' ') out.back() = '0';
  return out;
}

// Every file below `dir` whose name ends with `suffix`.
std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().ends_with(suffix)) out.push_back(it->path());
  }
  return out;
}

class WholeSession : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override {
    PairOptions options;
    options.clip_sync = true;
    options.scam_warning_seen = false;
    options.grant = {"files_from_host"};
    ASSERT_NO_FATAL_FAILURE(start(options));
  }
  void TearDown() override { owners_.clear(); }

  // One picture of the tour: the page of `app`'s window `label` as this step left it.
  void tour(Instance& app, const std::string& label, const std::string& step) {
    char name[64];
    std::snprintf(name, sizeof name, "tour-%02d-%s", ++tour_step_, step.c_str());
    EXPECT_TRUE(app.snapshot(label, name)) << name;
  }

  // Runs a viewer script until it is true, answering meanwhile whatever the host's windows ask (an unattended
  // session may or may not ask the person at the computer).
  bool viewer_true_allowing(const std::string& script, std::chrono::milliseconds limit = 60s) {
    return eventually(
        [&] {
          for (const AppWindowInfo& w : host_->windows()) {
            if (w.label.starts_with("accept-"))
              (void)host_->eval(w.label,
                                "for (const b of document.querySelectorAll('#questions button.allow')) b.click();"
                                " return true;");
          }
          const auto v = viewer_->eval(viewer_label_, script);
          return v && v->as_bool().value_or(false);
        },
        limit);
  }

  // The viewer dials the host from its main page, with the password when one is given; the viewer window.
  void dial(const std::string& password) {
    ASSERT_TRUE(viewer_->eval("main", "document.getElementById('target').value = " + quoted(host_id()) +
                                          "; document.getElementById('password').value = " + quoted(password) +
                                          "; document.getElementById('target').closest('form').requestSubmit();"
                                          " return true;"));
    // The window of an ended session with this computer is the one that connects again.
    if (!viewer_label_.empty()) return;
    const auto label = viewer_->wait_window("viewer-");
    ASSERT_TRUE(label) << viewer_->diagnostics();
    viewer_label_ = *label;
  }

  void end_from_viewer() {
    ASSERT_TRUE(
        viewer_->eval(viewer_label_, "document.querySelector('header.toolbar button.danger').click(); return true;"));
    ASSERT_TRUE(viewer_true("return ['ended', 'error'].includes(document.body.dataset.phase);", 30s))
        << page_text(*viewer_, viewer_label_);
    ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('ended-title');", 30s))
        << page_text(*host_, accept_label_);
  }

  void chat_both_ways() {
    const std::string to_host = long_line("Dzień dobry, tu serwis.", 300);
    const std::string to_viewer = long_line("Witam, drukarka nie drukuje.", 300);
    ASSERT_NO_FATAL_FAILURE(viewer_click("header.toolbar button[data-role=chat]"));
    ASSERT_TRUE(viewer_true(
        "const i = document.querySelector('aside.chat input'); if (!i) return false; i.value = " + quoted(to_host) +
            "; document.querySelector('aside.chat form').requestSubmit(); return true;",
        10s));
    EXPECT_TRUE(host_->wait_true(
        accept_label_, "return document.getElementById('chat-log')?.textContent.includes(" + quoted(to_host) + ");",
        30s))
        << "the viewer's line did not reach the host whole" << page_text(*host_, accept_label_);
    ASSERT_TRUE(host_->eval(accept_label_, "const input = document.getElementById('chat-input'); input.value = " +
                                               quoted(to_viewer) + R"JS(;
      input.dispatchEvent(new Event("input"));
      document.getElementById("chat-send").click();
      return true;)JS"));
    EXPECT_TRUE(viewer_true(
        "return document.querySelector('aside.chat .lines')?.textContent.includes(" + quoted(to_viewer) + ");", 30s))
        << "the host's line did not reach the viewer whole" << page_text(*viewer_, viewer_label_);
    tour(*host_, accept_label_, "host-chat");
    tour(*viewer_, viewer_label_, "viewer-chat");
  }

  // Browsing the host's files, an upload into a folder of the host and a rename there, each asked at the computer;
  // a file copied on the host comes to the viewer once the computer allows it.
  void files_both_ways() {
    const fs::path inbox = host_->world().home() / "Odbior";
    fs::create_directories(inbox);
    const std::string up = long_line("faktura", 3 << 20), down = long_line("sterownik", 5 << 20);
    std::ofstream(viewer_->world().home() / "faktura.pdf", std::ios::binary) << up;
    std::ofstream(inbox / "sterownik.bin", std::ios::binary) << down;
    const fs::path local = viewer_->world().home();

    const auto open_in = [&](const std::string& side, const fs::path& path) {
      return eventually(
          [&] {
            const auto v = viewer_->eval(viewer_label_, open_folder_script(side, path.string()));
            return v && v->as_bool().value_or(false);
          },
          60s);
    };
    ASSERT_TRUE(open_in("local", local)) << page_text(*viewer_, viewer_label_);
    // The remote pane lists nothing before the person at the computer allows browsing.
    ASSERT_TRUE(viewer_->eval(viewer_label_, open_folder_script("remote", inbox.string())));
    tour(*host_, accept_label_, "host-browse-question");
    ASSERT_NO_FATAL_FAILURE(allow_at_host("module", "browse the files and folders"));
    ASSERT_TRUE(open_in("remote", inbox)) << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_);

    ASSERT_TRUE(viewer_true(copy_script("local", (local / "faktura.pdf").string()), 30s))
        << page_text(*viewer_, viewer_label_);
    ASSERT_NO_FATAL_FAILURE(allow_at_host("module", inbox.string()));
    ASSERT_TRUE(viewer_true("return !!document.querySelector('ol.transfers li.transfer[data-kind=up].done');", 120s))
        << page_text(*viewer_, viewer_label_) << host_->diagnostics();
    EXPECT_EQ(read_file(inbox / "faktura.pdf"), up);
    tour(*viewer_, viewer_label_, "viewer-files");

    ASSERT_NO_FATAL_FAILURE(
        viewer_click(".pane[data-side=remote] li[data-path=" + quoted((inbox / "faktura.pdf").string()) + "] .rename"));
    ASSERT_TRUE(
        viewer_true("const i = document.querySelector('.pane[data-side=remote] .change input'); if (!i) "
                    "return false; i.value = 'faktura-marzec.pdf'; document.querySelector('.pane[data-side="
                    "remote] .change button[type=submit]').click(); return true;"))
        << page_text(*viewer_, viewer_label_);
    ASSERT_NO_FATAL_FAILURE(allow_at_host("module", "faktura-marzec.pdf"));
    EXPECT_TRUE(
        eventually([&] { return fs::exists(inbox / "faktura-marzec.pdf") && !fs::exists(inbox / "faktura.pdf"); }, 30s))
        << page_text(*viewer_, viewer_label_);

    // A file copied on the host, as a file manager there puts it on the clipboard: offered, asked for, received.
    auto owner = copy_on(host_->world().display(), host_->world().home() / ".copied-list",
                         "file://" + (inbox / "sterownik.bin").string() + "\r\n", "text/uri-list");
    ASSERT_TRUE(owner);
    owners_.push_back(std::move(*owner));
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=clip]"));
    ASSERT_NO_FATAL_FAILURE(viewer_click("aside.clip .offer .get"));
    tour(*host_, accept_label_, "host-copy-question");
    ASSERT_NO_FATAL_FAILURE(allow_at_host("file", "sterownik.bin"));
    ASSERT_TRUE(viewer_true("return !!document.querySelector('aside.clip .transfer.done');", 120s))
        << page_text(*viewer_, viewer_label_) << viewer_->diagnostics();
    const auto got = files_ending(viewer_->world().home().parent_path(), "sterownik.bin");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(read_file(got[0]), down);
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=clip]"));
  }

  void clipboards_both_ways() {
    const std::string from_host = "numer zgłoszenia 4711/B", from_viewer = "ping -c 3 drukarka.lan";
    auto host_owner = copy_on(host_->world().display(), host_->world().home() / ".copied", from_host);
    ASSERT_TRUE(host_owner);
    owners_.push_back(std::move(*host_owner));
    EXPECT_TRUE(eventually([&] { return xclip_read("UTF8_STRING", viewer_->world().display()) == from_host; }, 20s))
        << "the host's text did not reach the viewer's clipboard" << page_text(*viewer_, viewer_label_);
    // The technician copies in another window of the viewer's desktop and comes back to the session's window: what
    // was copied goes out as the window takes the focus again.
    {
      X11TextWindow elsewhere(viewer_->world().display());
      ASSERT_TRUE(elsewhere.ok());
      EXPECT_TRUE(viewer_true("return !document.hasFocus();", 10s)) << "the viewer's window kept the focus";
      auto viewer_owner = copy_on(viewer_->world().display(), viewer_->world().home() / ".copied", from_viewer);
      ASSERT_TRUE(viewer_owner);
      owners_.push_back(std::move(*viewer_owner));
      ASSERT_TRUE(
          eventually([&] { return xclip_read("UTF8_STRING", viewer_->world().display()) == from_viewer; }, 10s));
    }
    // The focus follows the pointer back to the session's window.
    EXPECT_TRUE(click_picture(0.25, 0.25));
    EXPECT_TRUE(viewer_true("return document.hasFocus();", 10s)) << "the viewer's window did not get the focus back";
    EXPECT_TRUE(eventually([&] { return xclip_read("UTF8_STRING", host_->world().display()) == from_viewer; }, 20s))
        << "the viewer's text did not reach the host's clipboard" << page_text(*viewer_, viewer_label_)
        << host_->diagnostics();
    tour(*viewer_, viewer_label_, "viewer-clipboard");
  }

  // Tools: the process list with a process started for it, a console command, the system overview.
  void tools(const fs::path& dir) {
    busy_ = start_named_busy(dir, kProcessName);
    ASSERT_TRUE(busy_ && busy_->running());
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=tools]"));
    ASSERT_NO_FATAL_FAILURE(viewer_click(".tools .modules button[data-module=processes]"));
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=tools-run]"));
    ASSERT_TRUE(viewer_true_allowing(std::string("const f = document.querySelector('[data-role=tools-filter]');"
                                                 "if (!f) return false; f.value = ") +
                                     quoted(kProcessName) + R"JS(; f.dispatchEvent(new Event("input"));
      const rows = document.querySelectorAll("[data-role=tools-table] tbody tr");
      return rows.length === 1 && rows[0].querySelector("td").textContent === )JS" +
                                     quoted(kProcessName) + ";"))
        << page_text(*viewer_, viewer_label_);
    tour(*viewer_, viewer_label_, "viewer-processes");

    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-tab=overview]"));
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_TRUE(viewer_true_allowing("return document.querySelector('[data-role=tools-panel]')?.textContent.includes(" +
                                     quoted(names.release) + ");"))
        << page_text(*viewer_, viewer_label_);
    tour(*viewer_, viewer_label_, "viewer-overview");

    ASSERT_NO_FATAL_FAILURE(viewer_click("header.toolbar button[data-role=console]"));
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=console-open]"));
    ASSERT_TRUE(
        viewer_true_allowing("return document.querySelector('[data-role=console-state]')?.dataset.phase === 'open';"))
        << page_text(*viewer_, viewer_label_);
    ASSERT_TRUE(viewer_->eval(viewer_label_, R"JS(
      const el = document.querySelector("[data-role=console-input]");
      el.value = "echo drukarka-$((40+2))";
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      return true;)JS"));
    EXPECT_TRUE(
        viewer_true("return document.querySelector('[data-role=console-exit]')?.dataset.code === '0' && "
                    "document.querySelector('[data-role=console-out]').textContent.split('\\n')"
                    ".includes('drukarka-42');",
                    30s))
        << page_text(*viewer_, viewer_label_);
    tour(*viewer_, viewer_label_, "viewer-console");
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=console-close]"));
  }

  // Typed from the tools into the window that has the keyboard focus at the host.
  void type_text() {
    X11TextWindow window(host_->world().display());
    ASSERT_TRUE(window.ok());
    const std::string text = "Zgłoszenie nr 4711: drukarka HP w pokoju 12, prosi pani Zofia.";
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=type]"));
    ASSERT_TRUE(viewer_true(
        "const a = document.querySelector('[data-role=type-text]'); if (!a) return false; a.value = " + quoted(text) +
            "; a.dispatchEvent(new Event('input')); return true;",
        30s));
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=type-keys]"));
    ASSERT_TRUE(viewer_true("return document.querySelector('[data-role=type-state]')?.dataset.phase === 'done';", 120s))
        << page_text(*viewer_, viewer_label_) << host_->diagnostics();
    EXPECT_TRUE(eventually([&] { return window.text() == text; }, 10s)) << window.text() << "\n" << window.log();
    tour(*viewer_, viewer_label_, "viewer-typed");
  }

  // The viewer records about 5 s of a changing screen; ffprobe reads the MP4 as H.264 of the host's size.
  void recording() {
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=record]"));
    ASSERT_TRUE(viewer_true_allowing(
        "return document.querySelector('[data-role=record]').getAttribute('aria-pressed') === 'true';"))
        << page_text(*viewer_, viewer_label_) << host_->diagnostics();
    tour(*viewer_, viewer_label_, "viewer-recording");
    for (std::uint16_t n = 1; n <= 50; ++n) {
      window_->paint(static_cast<std::uint16_t>(0x3456 + n));
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=record]"));
    ASSERT_TRUE(viewer_true(
        "return document.querySelector('[data-role=rec-note]')?.textContent.startsWith('Recording saved');"))
        << page_text(*viewer_, viewer_label_) << viewer_->diagnostics();
    const auto made = files_ending(viewer_->world().home().parent_path(), ".mp4");
    ASSERT_EQ(made.size(), 1u) << page_text(*viewer_, viewer_label_) << [&] {
      std::string all;
      for (const fs::path& f : files_ending(viewer_->world().home().parent_path(), "")) all += "\n  " + f.string();
      return all;
    }();
    // ffprobe's own errors go to the same output, so anything but the stream's line is a fault in the file.
    const auto probe = tool_output({"sh", "-c",
                                    "ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height"
                                    " -of csv=p=0 \"$0\" 2>&1",
                                    made[0].string()});
    ASSERT_TRUE(probe) << made[0];
    EXPECT_EQ(*probe, "h264," + std::to_string(kHostW) + "," + std::to_string(kHostH) + "\n") << made[0];
  }

  // A screenshot for the report, then the report saved as PDF with the technician's name.
  void report(const fs::path& dir) {
    const fs::path shot = dir / "zrzut.png", pdf = dir / "raport.pdf";
    json::Value save = json::Value::object();
    save.add("op", "save_to");
    save.add("path", shot.string());
    ASSERT_EQ(json::write(viewer_->call(save)), R"({"ok":true})");
    ASSERT_NO_FATAL_FAILURE(viewer_click("header.toolbar [data-role=shot]"));
    ASSERT_TRUE(eventually([&] { return fs::exists(shot) && fs::file_size(shot) > 0; }, 30s))
        << page_text(*viewer_, viewer_label_);

    save = json::Value::object();
    save.add("op", "save_to");
    save.add("path", pdf.string());
    ASSERT_EQ(json::write(viewer_->call(save)), R"({"ok":true})");
    ASSERT_NO_FATAL_FAILURE(viewer_click("header.toolbar [data-role=report]"));
    ASSERT_TRUE(
        viewer_true("const i = document.querySelector('[data-role=report-tech]'); if (!i) return false; i.value = " +
                    quoted(kTechnician) + "; i.dispatchEvent(new Event('input')); return true;"));
    tour(*viewer_, viewer_label_, "viewer-report");
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=report-save]"));
    ASSERT_TRUE(viewer_true("return !!document.querySelector('[data-role=report-result]');"));
    ASSERT_TRUE(fs::exists(pdf)) << page_text(*viewer_, viewer_label_);

    const auto text = pdf_text(pdf);
    ASSERT_TRUE(text) << "pdftotext failed";
    EXPECT_NE(text->find(kTechnician), std::string::npos) << *text;
    EXPECT_NE(text->find(kProcessName), std::string::npos) << *text;
    // Every page is A4.
    const auto info = tool_output({"pdfinfo", "-f", "1", "-l", "1000", pdf.string()});
    ASSERT_TRUE(info) << "pdfinfo failed";
    std::istringstream lines(*info);
    int pages = 0, a4 = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_search(line, std::regex("^Page +[0-9]+ size:"))) continue;
      ++pages;
      if (line.find("(A4)") != std::string::npos) ++a4;
    }
    EXPECT_GT(pages, 0) << *info;
    EXPECT_EQ(a4, pages) << *info;
    // The screenshot is in it: an image of the picture's size.
    const auto images = tool_output({"pdfimages", "-list", pdf.string()});
    ASSERT_TRUE(images) << "pdfimages failed";
    EXPECT_TRUE(
        std::regex_search(*images, std::regex("image +" + std::to_string(kHostW) + " +" + std::to_string(kHostH))))
        << *images;
  }

  int tour_step_ = 0;
  std::vector<util::ChildProcess> owners_;
  std::unique_ptr<Child> busy_;
};

TEST_F(WholeSession, ATechnicianHelpsThroughThePagesWithAndWithoutTheUnattendedPassword) {
  TempDir dir;
  // The helped person's main window shows the ID the server knows; the Security tab takes a password.
  ASSERT_TRUE(
      host_->wait_true("main", "return /^[0-9 ]{9,}$/.test(document.getElementById('device-id')?.textContent);", 30s))
      << page_text(*host_, "main");
  const auto shown = host_->eval("main", "return document.getElementById('device-id').textContent.replace(/ /g, '');");
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::write(*shown), quoted(host_id()));
  tour(*host_, "main", "host-id");
  ASSERT_NO_FATAL_FAILURE(set_password(kPassword));
  tour(*host_, "main", "host-security");

  // Without the password: the person at the computer is asked, and warned against scammers before Accept counts.
  ASSERT_NO_FATAL_FAILURE(dial(""));
  const auto accept = host_->wait_window("accept-");
  ASSERT_TRUE(accept) << host_->diagnostics();
  accept_label_ = *accept;
  ASSERT_TRUE(host_->wait_true(
      accept_label_, "return document.getElementById('caller-name')?.textContent === " + quoted(kViewerName) + ";"))
      << page_text(*host_, accept_label_);
  for (const std::string perm : {"files_from_host"}) {
    ASSERT_TRUE(host_->eval(accept_label_, "const b = document.getElementById(" + quoted("perm-" + perm) +
                                               "); if (!b.checked) b.click(); return b.checked;"));
  }
  tour(*host_, accept_label_, "host-consent");
  ASSERT_TRUE(host_->wait_true(accept_label_, click_when_settled("#accept"), 10s));
  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('scam-title');", 10s))
      << "no warning against scammers" << page_text(*host_, accept_label_);
  tour(*host_, accept_label_, "host-scam-warning");
  ASSERT_TRUE(host_->wait_true(accept_label_, click_when_settled("#scam-ack"), 10s));
  ASSERT_TRUE(viewer_true("return document.body.dataset.phase === 'live';", 90s))
      << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_) << host_->diagnostics();
  window_->focus();

  // Live: the picture, a click and keys, chat.
  ASSERT_TRUE(wait_picture("e2e-whole-session-picture")) << viewer_->diagnostics();
  tour(*viewer_, viewer_label_, "viewer-live");
  EXPECT_TRUE(click_picture(0.25, 0.25)) << "no click arrived";
  {
    XTest xtest(viewer_->world().display());
    ASSERT_TRUE(xtest.ok());
    window_->focus();
    window_->take(window_->conn());
    for (const std::uint8_t k : kKeys) xtest.key(k);
    std::vector<std::uint8_t> presses;
    EXPECT_TRUE(eventually(
        [&] {
          for (const XInputEvent& e : window_->take(window_->conn()))
            if (e.type == XCB_KEY_PRESS) presses.push_back(e.detail);
          return presses.size() >= std::size(kKeys);
        },
        30s));
    EXPECT_EQ(presses, std::vector<std::uint8_t>(std::begin(kKeys), std::end(kKeys)));
  }
  ASSERT_NO_FATAL_FAILURE(chat_both_ways());
  ASSERT_NO_FATAL_FAILURE(files_both_ways());
  ASSERT_NO_FATAL_FAILURE(clipboards_both_ways());
  ASSERT_NO_FATAL_FAILURE(end_from_viewer());

  // With the password: in without a question.
  seen_accept_.push_back(accept_label_);
  ASSERT_NO_FATAL_FAILURE(dial(kPassword));
  ASSERT_TRUE(viewer_true("return document.body.dataset.phase === 'live';", 90s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  const auto second = host_->wait_window("accept-", seen_accept_);
  ASSERT_TRUE(second) << host_->diagnostics();
  accept_label_ = *second;
  const auto asks = host_->eval(accept_label_, "return !!document.getElementById('accept');");
  ASSERT_TRUE(asks);
  EXPECT_EQ(json::write(*asks), "false") << page_text(*host_, accept_label_);
  tour(*host_, accept_label_, "host-unattended");
  window_->focus();

  ASSERT_NO_FATAL_FAILURE(tools(dir.path()));
  ASSERT_NO_FATAL_FAILURE(recording());
  ASSERT_NO_FATAL_FAILURE(report(dir.path()));
  ASSERT_NO_FATAL_FAILURE(type_text());
  ASSERT_NO_FATAL_FAILURE(end_from_viewer());

  // The host's History: the session with its entries.
  const std::string entries = newest_history(*host_);
  EXPECT_TRUE(entries.starts_with(std::string(kViewerName) + ": ")) << entries;
  EXPECT_NE(entries.find("Access granted "), std::string::npos) << entries;
  tour(*host_, "main", "host-history");
}

}  // namespace
}  // namespace pontra::test
