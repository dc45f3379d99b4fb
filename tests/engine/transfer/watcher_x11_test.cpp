// The clipboard watcher on the real desktop clipboard: a private X server, the platform's clipboard service, and
// xclip as the program that copies; the viewer's channels are memory channels.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/transfer/watcher.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json_value.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/xclip.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::transfer {
namespace {

using namespace std::chrono_literals;

class WatcherDesktop : public pontra::test::XvfbSuite<WatcherDesktop> {
 protected:
  static void SetUpTestSuite() { start(320, 240); }

  void SetUp() override {
    ASSERT_TRUE(use_server_display());
    pontra::test::LogCapture::get().take();
    auto [tx, rx] = rt::Channel<session::SessionToHost>();
    host = std::move(rx);
    clip = std::make_shared<ClipShared>("desk-1", platform, perm, std::move(tx));
    clip->control.set(control);
    clip->clip_bin.set(bin);
    session::Perm p;
    p.clipboard = true;
    p.files = true;
    p.files_from_host = true;
    perm->set(p);
    clip_policy_set(*clip, ClipPolicy{true, true});

    ClipWatchSession s;
    s.session_id = "desk-1";
    s.clip = clip;
    s.pool = &runtime.blocking();
    s.ended = [this] {
      checks.fetch_add(1);
      return false;
    };
    s.send_allowed = [] { return true; };
    s.last_text = last_text;
    auto [ttx, trx] = rt::Channel<rt::Tick>();
    ticks.emplace(std::move(ttx));
    task.emplace(runtime.spawn(clipboard_watch_run(control, std::move(s), std::move(trx))));
    ASSERT_TRUE(pontra::test::eventually([&] { return checks.load() >= 1; }));
  }
  void TearDown() override {
    ticks.reset();
    if (task) {
      EXPECT_TRUE(task->wait_for(10s).has_value());
    }
    xclips.clear();
  }

  // One tick, and its pass has run.
  void tick() {
    const int before = checks.load();
    ticks->send(rt::Tick{});
    ASSERT_TRUE(pontra::test::eventually([&] { return checks.load() > before; }));
  }

  // xclip owning the clipboard with the bytes of `file` in `target` until the test ends; returns once it does.
  void copy(const std::string& bytes, const std::string& target) {
    const auto file = dir.path() / ("in" + std::to_string(xclips.size()));
    std::ofstream(file, std::ios::binary) << bytes;
    const auto before = platform->clipboard_sequence();
    auto child = pontra::test::xclip_own(file, target);
    ASSERT_TRUE(child);
    xclips.push_back(std::move(*child));
    ASSERT_TRUE(pontra::test::eventually([&] { return platform->clipboard_sequence() != before; }, 5s));
  }

  std::vector<json::Value> sent(const std::string& tag) const { return control->sent_tagged(tag); }

  pontra::test::TempDir dir;
  std::shared_ptr<platform::LinuxPlatform> platform = std::make_shared<platform::LinuxPlatform>();
  std::shared_ptr<session::PermSlot> perm = std::make_shared<session::PermSlot>();
  std::shared_ptr<pontra::test::MemoryPeerChannel> control =
      std::make_shared<pontra::test::MemoryPeerChannel>("control");
  std::shared_ptr<pontra::test::MemoryPeerChannel> bin = std::make_shared<pontra::test::MemoryPeerChannel>("clip-bin");
  std::shared_ptr<util::Guarded<std::optional<std::string>>> last_text =
      std::make_shared<util::Guarded<std::optional<std::string>>>();
  rt::Receiver<session::SessionToHost> host;
  std::shared_ptr<ClipShared> clip;
  std::optional<rt::Sender<rt::Tick>> ticks;
  std::optional<rt::Task> task;
  std::atomic<int> checks{0};
  std::vector<util::ChildProcess> xclips;
  rt::Runtime runtime;
};

TEST_F(WatcherDesktop, CopiedTextArrivesOnce) {
  copy("copied on the host: zażółć", "UTF8_STRING");
  tick();
  tick();
  auto clips = sent("clip");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(*clips[0].find("text")->as_string(), "copied on the host: zażółć");
}

TEST_F(WatcherDesktop, CopiedPictureArrivesAsTheSamePixels) {
  platform::clipboard::Picture picture{5, 3, {}};
  for (std::size_t k = 0; k < 5 * 3 * 4; ++k) picture.rgba.push_back(static_cast<std::uint8_t>(k * 17));
  auto png = platform::clipboard::encode_png(picture);
  ASSERT_TRUE(png);
  copy(std::string(png->begin(), png->end()), "image/png");
  tick();
  std::vector<std::uint8_t> bytes;
  std::optional<json::Value> header;
  for (const auto& m : bin->sent()) {
    if (m.binary) {
      bytes.insert(bytes.end(), m.data.begin(), m.data.end());
    } else if (!header) {
      header = json::parse(std::string(m.data.begin(), m.data.end())).value();
    }
  }
  EXPECT_TRUE(sent("clip").empty());  // the picture's owner answers a text request with the PNG: not text
  ASSERT_TRUE(header);
  EXPECT_EQ(*header->find("kind")->as_string(), "image");
  auto decoded = platform::clipboard::decode_png(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, picture);
}

TEST_F(WatcherDesktop, CopiedFilesBecomeAnOfferWithTheirNames) {
  pontra::test::put(dir.path() / "one.txt", "1");
  pontra::test::put(dir.path() / "two.txt", "22");
  copy(platform::clipboard::uri_list_text({dir.path() / "one.txt", dir.path() / "two.txt"}), "text/uri-list");
  tick();
  auto offers = sent("files_offer");
  ASSERT_EQ(offers.size(), 1u);
  const auto* files = offers[0].find("files")->if_array();
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(*(*files)[0].find("path")->as_string(), "one.txt");
  EXPECT_EQ(*(*files)[1].find("path")->as_string(), "two.txt");
  EXPECT_EQ(*offers[0].find("total")->as_u64(), 3u);
}

TEST_F(WatcherDesktop, PasswordManagerItemIsNotSent) {
  copy("hunter2", "x-kde-passwordManagerHint");
  tick();
  tick();
  EXPECT_TRUE(sent("clip").empty());
  EXPECT_EQ(bin->sent().size(), 0u);
  bool line = false;
  for (const auto& r : pontra::test::LogCapture::get().take()) {
    line = line || r.message == "sesja desk-1: schowek hosta poufny (np. haslo z menedzera) - nie wysylam";
  }
  EXPECT_TRUE(line);
}

}  // namespace
}  // namespace pontra::transfer
