// Received pictures and files on the real host clipboard under a private X server, read back with xclip.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/protocol/blob.hpp"
#include "engine/transfer/receive.hpp"
#include "engine/util/child_process.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/xclip.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::transfer::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes xclip_bytes(const std::string& target) {
  const std::string out = pontra::test::xclip_read(target);
  return Bytes(out.begin(), out.end());
}

class ReceiveX11 : public pontra::test::XvfbSuite<ReceiveX11> {
 protected:
  static void SetUpTestSuite() { start(320, 240); }
  void SetUp() override {
    ASSERT_TRUE(use_server_display());
    platform::LinuxPlatformOptions options;
    options.x11 = [] { return static_cast<const capture::X11State*>(nullptr); };
    options.portal_input = [] { return nullptr; };
    auto linux_platform = std::make_shared<platform::LinuxPlatform>(options);
    auto [tx, rx] = rt::Channel<session::SessionToHost>();
    host_ = std::move(rx);
    auto perm = std::make_shared<session::PermSlot>();
    perm->set(session::Perm{.clipboard = true, .files = true});
    clip_ = std::make_shared<ClipShared>("x11", linux_platform, perm, std::move(tx));
    clip_policy_set(*clip_, ClipPolicy{true, true});
    clip_->control.set(control_);
    env_.pool = &runtime_.blocking();
    env_.tmp = fs::canonical(dir_.path());
    env_.fm.mounts = std::vector<MountEntry>{MountEntry{"/", [] { return std::optional<std::uint64_t>(1ull << 50); }}};
    reader_ = runtime_.spawn(clip_bin_receive_task(clip_, env_, bin_));
  }
  void TearDown() override { stop(); }

  void stop() {
    if (!reader_) return;
    bin_->viewer_close();
    EXPECT_TRUE(reader_->wait_for(std::chrono::seconds(30)).has_value());
    reader_.reset();
  }

  void blob(std::uint32_t id, std::string kind, const Bytes& bytes, std::optional<std::uint32_t> offer = {},
            std::optional<std::uint32_t> item = {}) {
    ASSERT_TRUE(bin_->viewer_send(session::blob_header_json(
        session::BinMsg(session::bin_msg::Blob{id, std::move(kind), bytes.size(), offer, item, std::nullopt}))));
    ASSERT_TRUE(bin_->viewer_send_binary(bytes));
    ASSERT_TRUE(bin_->viewer_send(
        session::blob_header_json(session::BinMsg(session::bin_msg::BlobEnd{id, session::sha256_hex(bytes)}))));
  }

  pontra::test::TempDir dir_;
  std::shared_ptr<pontra::test::MemoryPeerChannel> control_ = std::make_shared<pontra::test::MemoryPeerChannel>("control");
  std::shared_ptr<pontra::test::MemoryPeerChannel> bin_ = std::make_shared<pontra::test::MemoryPeerChannel>("clip-bin");
  rt::Receiver<session::SessionToHost> host_;
  std::shared_ptr<ClipShared> clip_;
  ClipReceiveEnv env_;
  std::optional<rt::Task> reader_;
  rt::Runtime runtime_;
};

TEST_F(ReceiveX11, APictureBlobIsPastedAsTheSamePixels) {
  platform::clipboard::Picture pic{4, 3, Bytes(48)};
  for (std::size_t i = 0; i < pic.rgba.size(); ++i) pic.rgba[i] = static_cast<std::uint8_t>(i * 5 + 1);
  auto png = platform::clipboard::encode_png(pic);
  ASSERT_TRUE(png);
  blob(1, "image", *png);
  stop();
  auto pasted = platform::clipboard::decode_png(xclip_bytes("image/png"));
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, pic);
}

TEST_F(ReceiveX11, PlacedFilesShowInTheUriList) {
  auto offer = clip_offer_receive(clip_, env_, 2, std::nullopt,
                                  {session::FileEntry{0, "a b.txt", 2, false}, session::FileEntry{1, "d/c.txt", 1, false}});
  auto task = runtime_.spawn(std::move(offer));
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(30)).has_value());
  blob(3, "file", {'h', 'i'}, 2, 0);
  blob(4, "file", {'c'}, 2, 1);
  stop();
  const auto staging = clip_temp_dir_in(*env_.tmp, "x11", 2);
  ASSERT_TRUE(staging);
  const auto list = xclip_bytes("text/uri-list");
  const std::string text(list.begin(), list.end());
  EXPECT_EQ(platform::clipboard::parse_uri_list(text),
            (std::vector<std::string>{platform::clipboard::file_uri(*staging / "a b.txt"),
                                      platform::clipboard::file_uri(*staging / "d")}));
}

}  // namespace
}  // namespace pontra::transfer::test
