// The clipboard service under a private X server, against xclip as the other client.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/util/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_wm.hpp"
#include "support/temp_dir.hpp"
#include "support/xclip.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::platform::clipboard {
namespace {

using namespace std::chrono_literals;

Picture gradient(std::uint32_t width, std::uint32_t height) {
  Picture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint32_t state = 12345;
  for (auto& byte : p.rgba) {
    state = state * 1103515245 + 12345;  // noise, so the PNG stays large
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return p;
}

class ClipboardX11 : public test::XvfbSuite<ClipboardX11> {
 protected:
  static void SetUpTestSuite() { start(320, 240); }
  void SetUp() override {
    ASSERT_TRUE(use_server_display());
    auto service = open_x11_service(server_->display().c_str());
    ASSERT_TRUE(service) << service.error().text;
    service_ = std::move(*service);
  }
  void TearDown() override {
    xclips_.clear();
    service_.reset();
  }

  // xclip reading the clipboard in `target`; its output.
  std::string xclip_out(const std::string& target = "UTF8_STRING") { return test::xclip_read(target); }

  // xclip taking the clipboard with `file`'s bytes in `target`, kept until the test ends; returns once it owns it.
  void xclip_in(const std::filesystem::path& file, const std::string& target = "UTF8_STRING") {
    const std::uint64_t before = service_->sequence();
    auto child = test::xclip_own(file, target);
    ASSERT_TRUE(child);
    xclips_.push_back(std::move(*child));
    ASSERT_TRUE(test::eventually([&] { return service_->sequence() != before; }, 5s));
  }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  test::TempDir dir_;
  std::unique_ptr<Service> service_;
  std::vector<util::ChildProcess> xclips_;
};

const std::string kText = "first line\nzweite Zeile: äöü ß\n第三行 €";

TEST_F(ClipboardX11, TextBothWaysAndOurTextOutlivesTheCall) {
  ASSERT_TRUE(service_->set_text(kText));
  EXPECT_EQ(xclip_out(), kText);
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), kText);
  EXPECT_EQ(xclip_out("STRING"), "first line\nzweite Zeile: \xE4\xF6\xFC \xDF\n??? ?");
  auto ours = service_->text();
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, kText);          // from memory
  std::this_thread::sleep_for(2s);  // the owner must outlive the call by seconds, not by a timer of ours
  EXPECT_EQ(xclip_out(), kText);

  xclip_in(write("in.txt", "from xclip\r\nzwei: ñ"));
  auto theirs = service_->text();
  ASSERT_TRUE(theirs) << theirs.error().text;
  EXPECT_EQ(*theirs, "from xclip\r\nzwei: ñ");
}

TEST_F(ClipboardX11, SmallPictureBothWays) {
  const Picture picture = gradient(3, 2);
  ASSERT_TRUE(service_->set_picture(picture));
  const std::string png = xclip_out("image/png");
  auto decoded = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, picture);

  const auto encoded = encode_png(gradient(3, 2));
  ASSERT_TRUE(encoded);
  xclip_in(write("p.png", std::string(encoded->begin(), encoded->end())), "image/png");
  auto read = service_->picture();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, picture);
}

TEST_F(ClipboardX11, LargePicturesCrossByIncrBothWays) {
  const Picture big = gradient(2900, 2100);  // about 24 MiB of RGBA that does not compress
  ASSERT_TRUE(service_->set_picture(big));
  const std::string png = xclip_out("image/png");
  ASSERT_GT(png.size(), std::size_t{20} << 20);
  auto decoded = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == big);

  xclip_in(write("big.png", png), "image/png");
  auto read = service_->picture();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_TRUE(*read == big);
}

TEST_F(ClipboardX11, FileLists) {
  ASSERT_TRUE(service_->set_files({"/tmp/a dir/100% sure.txt", "/tmp/b"}));
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/a%20dir/100%25%20sure.txt\r\nfile:///tmp/b\r\n");
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20dir/100%25%20sure.txt\nfile:///tmp/b");

  xclip_in(write("l1", "file://localhost/tmp/x/\r\n# a comment\r\nfile:///tmp/%41\r\nrelative\r\n"), "text/uri-list");
  auto uris = service_->file_uris();
  ASSERT_TRUE(uris) << uris.error().text;
  EXPECT_EQ(absolute_paths(*uris), (std::vector<std::filesystem::path>{"/tmp/x", "/tmp/A"}));

  xclip_in(write("l2", "copy\nfile:///tmp/c%20d"), "x-special/gnome-copied-files");
  uris = service_->file_uris();
  ASSERT_TRUE(uris) << uris.error().text;
  EXPECT_EQ(absolute_paths(*uris), (std::vector<std::filesystem::path>{"/tmp/c d"}));
}

TEST_F(ClipboardX11, ConcealmentFollowsThePasswordManagerHint) {
  xclip_in(write("plain", "text"));
  auto plain = service_->concealed();
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_FALSE(*plain);
  xclip_in(write("secret", "secret"), "x-kde-passwordManagerHint");
  auto secret = service_->concealed();
  ASSERT_TRUE(secret) << secret.error().text;
  EXPECT_TRUE(*secret);
}

TEST_F(ClipboardX11, NoOwnerAndASilentOwner) {
  const auto start = std::chrono::steady_clock::now();
  auto none = service_->text();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FailKind::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  auto wm = test::FakeWm::start(server_->display());
  ASSERT_TRUE(wm);
  (*wm)->serve(true);
  (*wm)->own_clipboard(std::nullopt);  // takes CLIPBOARD and never answers
  const auto asked = std::chrono::steady_clock::now();
  auto silent = service_->text();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, FailKind::no_answer);
  EXPECT_LT(took, 700ms);
  EXPECT_FALSE(service_->picture());
  EXPECT_FALSE(service_->file_uris());
}

TEST_F(ClipboardX11, SequenceMovesOnlyWithOwnerChanges) {
  const std::uint64_t start = service_->sequence();
  EXPECT_EQ(service_->sequence(), start);
  xclip_in(write("s", "one"));  // waits for the move itself
  const std::uint64_t after_xclip = service_->sequence();
  EXPECT_EQ(service_->sequence(), after_xclip);
  ASSERT_TRUE(service_->set_text("ours"));
  EXPECT_NE(service_->sequence(), after_xclip);
}

TEST_F(ClipboardX11, PlatformWithoutDisplayThenWithIt) {
  LinuxPlatformOptions options;
  options.x11 = [] { return static_cast<const capture::X11State*>(nullptr); };
  options.portal_input = [] { return nullptr; };
  LinuxPlatform platform(options);
  service_.reset();  // no live service to share
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform.clipboard_text(), std::nullopt);
  EXPECT_EQ(platform.clipboard_image(), std::nullopt);
  EXPECT_TRUE(platform.clipboard_files().empty());
  EXPECT_FALSE(platform.clipboard_concealed());
  EXPECT_EQ(platform.clipboard_sequence(), std::nullopt);

  ::setenv("DISPLAY", server_->display().c_str(), 1);
  platform.set_clipboard_text("after");
  EXPECT_EQ(xclip_out(), "after");
  EXPECT_EQ(platform.clipboard_text(), "after");
  platform.set_clipboard_files({"/tmp/f g"});
  EXPECT_EQ(platform.clipboard_files(), (std::vector<std::filesystem::path>{"/tmp/f g"}));
  platform.set_clipboard_image(1, 1, std::vector<std::uint8_t>{1, 2, 3, 4});
  EXPECT_EQ(platform.clipboard_image(), (ClipboardImage{1, 1, {1, 2, 3, 4}}));
  EXPECT_TRUE(platform.clipboard_sequence());
}

}  // namespace
}  // namespace pontra::platform::clipboard
