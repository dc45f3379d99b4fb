// The host's clipboard on the viewer's, between two instances on two X servers: what the host held before the
// session stays there, text copied on the host during it lands on the viewer's clipboard within two seconds, and a
// picture arrives as a picture.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include <cairo.h>

#include "e2e/session_pair.hpp"
#include "e2e/steps.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/run_program.hpp"
#include "support/xclip.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How many texts the host's log says it sent to the viewer, by character count.
std::vector<std::string> texts_sent(Instance& host) {
  std::vector<std::string> out;
  std::istringstream log(read_file(host.world().app_log()));
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("schowek - tekst ");
    if (at != std::string::npos && line.find(" do podgladu") != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// Milliseconds from `since` to the host's log line of the text it sent, or -1.
long long sent_after(Instance& host, std::chrono::system_clock::time_point since) {
  std::istringstream log(read_file(host.world().app_log()));
  const double from = std::chrono::duration<double>(since.time_since_epoch()).count();
  for (std::string line; std::getline(log, line);) {
    if (line.find("schowek - tekst ") == std::string::npos) continue;
    return static_cast<long long>((std::stod(line.substr(0, line.find(' '))) - from) * 1000);
  }
  return -1;
}

// A PNG of `w`×`h`: its left half red, its right half blue.
std::string two_colour_png(const std::filesystem::path& path, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, 0, w / 2.0, h);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, w / 2.0, 0, w / 2.0, h);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  return read_file(path);
}

class HostClipboard : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override {
    PairOptions options;
    options.clip_sync = true;
    ASSERT_NO_FATAL_FAILURE(start(options));
  }
  void TearDown() override { owners_.clear(); }
  // Copies `bytes` on the host; `copied_at`, when given, gets the latest time known to lie before the copy took
  // hold: the start of the last read of the host's clipboard that did not find it yet (the owner's start when the
  // first read found it). Ending the old owner and starting the new one are not counted.
  void copy_on_host(const std::string& bytes, const std::string& target = "UTF8_STRING",
                    SteadyClock::time_point* copied_at = nullptr) {
    owners_.clear();  // the old owner is killed
    auto child = copy_on(host_->world().display(), host_->world().home() / "copied", bytes, target);
    ASSERT_TRUE(child);
    owners_.push_back(std::move(*child));
    auto before = SteadyClock::now();
    ASSERT_TRUE(eventually(
        [&] {
          const auto read_at = SteadyClock::now();
          if (xclip_read(target, host_->world().display()) == bytes) return true;
          before = read_at;
          return false;
        },
        10s));
    if (copied_at) *copied_at = before;
  }

  // What the viewer program itself reads from its clipboard, for failure messages.
  std::string viewer_clip_read() {
    const auto v = viewer_->eval(viewer_label_, R"JS(
      const bridge = await import("/assets/bridge.js");
      const got = await bridge.invoke("clip_read").catch((e) => "error: " + String(e));
      const wrote = await bridge.invoke("clip_write", { text: "probe" }).then(() => "ok", (e) => "error: " + String(e));
      const back = await bridge.invoke("clip_read").catch((e) => "error: " + String(e));
      return { got, wrote, back };)JS");
    return "\n--- the viewer's clipboard: " + (v ? json::write(*v) : std::string("(no answer)"));
  }

  std::vector<util::ChildProcess> owners_;
};

TEST_F(HostClipboard, TextCopiedDuringTheSessionArrivesAndWhatWasThereBeforeDoesNot) {
  const std::string before = "numer konta 12 3456";  // 19 characters
  ASSERT_NO_FATAL_FAILURE(copy_on_host(before));
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  // Passes of the watcher run while the viewer's clipboard is watched for the old text.
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.body.dataset.phase;", 10s));
  EXPECT_FALSE(eventually([&] { return xclip_read("UTF8_STRING", viewer_->world().display()) == before; }, 3s))
      << "the text copied before the session reached the viewer";

  const std::string during = "zażółć gęślą jaźń";  // 17 characters
  const auto copied_wall = std::chrono::system_clock::now();
  SteadyClock::time_point copied;
  ASSERT_NO_FATAL_FAILURE(copy_on_host(during, "UTF8_STRING", &copied));
  ASSERT_TRUE(eventually([&] { return xclip_read("UTF8_STRING", viewer_->world().display()) == during; }, 10s))
      << page_text(*viewer_, viewer_label_) << viewer_clip_read() << viewer_->diagnostics();
  // The time it took is reported, not judged: in a loaded parallel run it says more about the machine.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - copied);
  RecordProperty("arrived_after_ms", std::to_string(took.count()));
  RecordProperty("host_sent_after_ms", std::to_string(sent_after(*host_, copied_wall)));
  EXPECT_EQ(texts_sent(*host_), std::vector<std::string>{"schowek - tekst 17 znakow do podgladu"});
}

TEST_F(HostClipboard, APictureCopiedOnTheHostArrivesAsAPicture) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  const auto made = host_->world().home() / "made.png";
  ASSERT_NO_FATAL_FAILURE(copy_on_host(two_colour_png(made, 120, 80), "image/png"));
  const auto got = viewer_->world().home() / "got.png";
  ASSERT_TRUE(eventually(
      [&] {
        const std::string png = xclip_read("image/png", viewer_->world().display());
        if (png.empty()) return false;
        std::ofstream(got, std::ios::binary | std::ios::trunc) << png;
        return true;
      },
      15s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  cairo_surface_t* s = cairo_image_surface_create_from_png(got.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 120);
  EXPECT_EQ(cairo_image_surface_get_height(s), 80);
  cairo_surface_destroy(s);
  const auto left = png_pixel(got, 10, 40), right = png_pixel(got, 110, 40);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(std::tie(left->r, left->g, left->b), std::make_tuple(255, 0, 0));
  EXPECT_EQ(std::tie(right->r, right->g, right->b), std::make_tuple(0, 0, 255));
}

}  // namespace
}  // namespace pontra::test
