// The viewer's recording in a real web view: the Record button asks the host, the host's agreement starts the
// native recorder and switches the bridge's encoded frames on, frames of our encoder go through the real
// recording registry into a file that ffprobe reads, and the host's revocation stops it and says so.

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/media/h264_stream.hpp"
#include "engine/media/rtc_bridge_proto.hpp"
#include "shell/core/app_state.hpp"
#include "shell/pages/viewer_page_fixture.hpp"
#include "shell/rec/rec.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_output.hpp"

namespace pontra::test {
namespace {

class ViewerRecPageTest : public ViewerPageTest {
 protected:
  void SetUp() override {
    ViewerPageTest::SetUp();
    if (HasFatalFailure()) return;
    config::Config cfg;
    cfg.record_dir = folder_.path().string();
    state_.emplace(data_.path(), trust::TrustStore(data_.path()), std::move(cfg), std::nullopt);
    // The page's commands over the real recording registry, as the dispatcher binds them.
    shell_->commands().add("rec_start", [this](ui::Invocation call, ui::Responder r) {
      const json::Value* name = call.args.find("name");
      r.resolve(json::Value(rec::rec_start(*state_, call.window, name ? name->as_string().value_or("") : "").string()));
    });
    shell_->commands().add("rec_push", [this](ui::Invocation call, ui::Responder r) {
      ++pushes_;
      std::uint64_t ts = 0;
      if (const std::string* h = call.header("ts")) std::from_chars(h->data(), h->data() + h->size(), ts);
      auto waiting = rec::rec_push(
          call.window, std::span(reinterpret_cast<const std::uint8_t*>(call.body.data()), call.body.size()), ts);
      if (!waiting) return r.reject(waiting.error().message);
      r.resolve(json::Value(*waiting));
    });
    shell_->commands().add("rec_stop", [this](ui::Invocation call, ui::Responder r) {
      files_ = rec::rec_stop(call.window);
      json::Value list = json::Value::array();
      for (const auto& f : files_) list.push(f);
      r.resolve(list);
    });
    // The real check of the path the page asks to play; the player itself is not started.
    shell_->commands().add("rec_play", [this](ui::Invocation call, ui::Responder r) {
      const json::Value* path = call.args.find("path");
      played_.push_back(path && path->if_string() ? *path->if_string() : std::string());
      auto checked = rec::rec_path_check(*state_, played_.back());
      if (!checked) return r.reject(checked.error().message);
      r.resolve(json::Value());
    });
  }
  void TearDown() override {
    rec::rec_finish_all();
    ViewerPageTest::TearDown();
  }

  void live() {
    open_viewer();
    auto [session, offer] = host_gets_offer();
    ASSERT_FALSE(session.empty());
    answer_and_open(session);
    bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"recording":true},
      "screens":[{"id":0,"w":160,"h":120,"name":"A","primary":true}],"active":0})");
    ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
    bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":["recording","quality"]})");
    ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=record]')"));
  }
  std::string note() { return js(kLabel, "document.querySelector('[data-role=rec-note]')?.textContent ?? ''"); }
  std::string note_role() { return js(kLabel, "document.querySelector('[data-role=rec-note]')?.getAttribute('role')"); }

  TempDir data_;
  TempDir folder_;
  std::optional<app::AppState> state_;
  int pushes_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> played_;
};

TEST_F(ViewerRecPageTest, FramesGoToAFileThatPlaysUntilTheHostRevokes) {
  live();
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=record]').title"), "Nagrywaj ekran");
  js(kLabel, "(document.querySelector('[data-role=record]').click(), 0)");
  const json::Value ask = dc(0, "recording");
  EXPECT_EQ(json::write(ask, json::Style::compact, json::KeyOrder::sorted), R"({"on":true,"t":"recording"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=rec-note]')?.textContent.includes('zgod')"));
  EXPECT_EQ(call_count("rec_start"), 0u) << "nothing is recorded before the host agrees";

  bridge_->dc_msg(0, R"({"t":"recording","on":true,"accepted":true})");
  ASSERT_TRUE(requested("record"));
  EXPECT_EQ(json::write(*bridge_->requests("record")[0].find("on")), "true");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=record]').getAttribute('aria-pressed') === 'true'"));
  EXPECT_EQ(note(), "Nagrywanie trwa");

  media::test::RampEncoder enc(160, 120);
  ASSERT_TRUE(enc.ok());
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    const auto unit = enc.next(i % 15 == 0);
    const auto frame = media::encoded_frame(i % 15 == 0, 5'000'000 + std::uint64_t(i) * 33'333, unit);
    bridge_->send_binary(std::string(frame.begin(), frame.end()));
  }
  ASSERT_TRUE(pump_until([&] { return pushes_ == kFrames; }, 20s)) << pushes_;
  snapshot(kLabel, "viewer-rec");

  bridge_->dc_msg(0, R"({"t":"recording","on":false,"accepted":false,"reason":"revoked"})");
  ASSERT_TRUE(pump_until([&] { return !files_.empty(); }, 20s));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=record]').getAttribute('aria-pressed') === 'false'"));
  EXPECT_EQ(note(), "Komputer cofnął zgodę na nagrywanie; nagranie zatrzymano i zapisano.");
  EXPECT_EQ(note_role(), "alert");
  ASSERT_TRUE(requested("record", 2));
  EXPECT_EQ(json::write(*bridge_->requests("record")[1].find("on")), "false");
  for (const auto& m : bridge_->dc_texts(0)) {
    if (str_of(m, "t") == "recording") {
      EXPECT_EQ(json::write(*m.find("on")), "true") << "a revocation is not answered";
    }
  }

  // A frame still arriving after the end is not pushed.
  const auto late = media::encoded_frame(true, 9'000'000, enc.next(true));
  bridge_->send_binary(std::string(late.begin(), late.end()));
  settle();
  EXPECT_EQ(pushes_, kFrames);

  ASSERT_EQ(files_.size(), 1u);
  EXPECT_EQ(std::filesystem::path(files_[0]).parent_path(), folder_.path());
  EXPECT_EQ(std::filesystem::path(files_[0]).filename().string().rfind("Pontra-" + host_id_ + "-", 0), 0u);
  auto packets = tool_output({"ffprobe", "-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0", files_[0]});
  ASSERT_TRUE(packets);
  std::istringstream lines(*packets);
  int n = 0;
  for (std::string l; std::getline(lines, l);) n += !l.empty();
  EXPECT_EQ(n, kFrames);
}

// The technician stops the recording: the status line says where it went and offers to play it at once; a file
// gone since then is said to be unplayable, in Polish and in English.
TEST_F(ViewerRecPageTest, AStoppedRecordingIsOfferedToPlay) {
  live();
  const std::string offered = "document.querySelector('[data-role=rec-play] button')";
  js(kLabel, "(document.querySelector('[data-role=record]').click(), 0)");
  (void)dc(0, "recording");
  bridge_->dc_msg(0, R"({"t":"recording","on":true,"accepted":true})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=record]').getAttribute('aria-pressed') === 'true'"));
  EXPECT_EQ(js(kLabel, offered), "") << "nothing to play while recording";

  media::test::RampEncoder enc(160, 120);
  ASSERT_TRUE(enc.ok());
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) {
    const auto frame = media::encoded_frame(i == 0, std::uint64_t(i) * 33'333, enc.next(i == 0));
    bridge_->send_binary(std::string(frame.begin(), frame.end()));
  }
  ASSERT_TRUE(pump_until([&] { return pushes_ == kFrames; }, 20s)) << pushes_;
  js(kLabel, "(document.querySelector('[data-role=record]').click(), 0)");
  ASSERT_TRUE(pump_until([&] { return !files_.empty(); }, 20s));
  ASSERT_TRUE(wait_js(kLabel, offered + "?.textContent === 'Odtwórz nagranie'"));
  EXPECT_EQ(note(), "Zapisano nagranie: " + std::filesystem::path(files_[0]).filename().string());
  screen_snapshot(kLabel, "viewer-rec-play");

  js(kLabel, "(" + offered + ".click(), 0)");
  ASSERT_TRUE(pump_until([&] { return played_.size() == 1; }, 20s));
  EXPECT_EQ(played_[0], files_[0]);
  settle();
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=rec-play] [role=alert]')"), "");

  std::filesystem::remove(files_[0]);
  js(kLabel, "(" + offered + ".click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=rec-play] [role=alert]')?.textContent === "
                              "'Nie można odtworzyć nagrania: Nie znaleziono.'"));

  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, offered + "?.textContent === 'Play the recording'"));
  screen_snapshot(kLabel, "viewer-rec-play-en");
}

}  // namespace
}  // namespace pontra::test
