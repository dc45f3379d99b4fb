// The clipboard service over data-control under a headless sway, against wl-copy and wl-paste.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/util/child_process.hpp"
#include "support/eventually.hpp"
#include "support/headless_sway.hpp"
#include "support/temp_dir.hpp"

namespace pontra::platform::clipboard {
namespace {

using namespace std::chrono_literals;

std::string read_all(util::UniqueFd& fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool on_path(const std::string& program) { return test::program_on_path(program); }

// One headless sway for the suite.
class ClipboardWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("wl-copy") || !on_path("wl-paste")) {
      skip_ = "wl-copy or wl-paste is not installed";
      return;
    }
    sway_ = test::HeadlessSway::start(skip_).release();
    if (!sway_) return;
    ::setenv("XDG_RUNTIME_DIR", sway_->runtime_dir().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", sway_->socket().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    auto service = open_wl_service();
    ASSERT_TRUE(service) << service.error().text;
    service_ = std::move(*service);
  }
  void TearDown() override {
    copies_.clear();
    service_.reset();
  }

  std::string paste(const std::string& type) {
    util::ChildSpec spec;
    spec.argv = {"wl-paste", "--no-newline", "--type", type};
    spec.out = util::ChildStdio::pipe;
    auto child = util::ChildProcess::start(spec);
    EXPECT_TRUE(child);
    if (!child) return {};
    std::string out = read_all(child->stdout_pipe());
    child->wait();
    return out;
  }

  // wl-copy offering `bytes` as `type`, kept until the test ends; returns once the selection moved.
  void copy(const std::string& bytes, const std::string& type) {
    const std::uint64_t before = service_->sequence();
    util::ChildSpec spec;
    spec.argv = {"wl-copy", "--foreground", "--type", type};
    spec.in = util::ChildStdio::pipe;
    spec.out = util::ChildStdio::null;
    spec.err = util::ChildStdio::null;
    auto child = util::ChildProcess::start(spec);
    ASSERT_TRUE(child);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(child->stdin_pipe().get(), bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    child->stdin_pipe().reset();
    copies_.push_back(std::move(*child));
    ASSERT_TRUE(test::eventually([&] { return service_->sequence() != before; }, 5s));
  }

  static inline std::string skip_;
  static inline test::HeadlessSway* sway_ = nullptr;
  std::unique_ptr<Service> service_;
  std::vector<util::ChildProcess> copies_;
};

TEST_F(ClipboardWayland, TextBothWays) {
  const std::string text = "eins\nzwei: äöü €";
  ASSERT_TRUE(service_->set_text(text));
  EXPECT_EQ(paste("text/plain;charset=utf-8"), text);
  copy("von wl-copy\nñ", "text/plain;charset=utf-8");
  auto read = service_->text();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "von wl-copy\nñ");
}

TEST_F(ClipboardWayland, PictureBothWays) {
  const Picture picture{3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}};
  ASSERT_TRUE(service_->set_picture(picture));
  const std::string png = paste("image/png");
  EXPECT_EQ(decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size())), picture);
  copy(png, "image/png");
  auto read = service_->picture();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, picture);
}

TEST_F(ClipboardWayland, FileListsBothWays) {
  ASSERT_TRUE(service_->set_files({"/tmp/a b/100%"}));
  EXPECT_EQ(paste("text/uri-list"), "file:///tmp/a%20b/100%25\r\n");
  copy("file://localhost/tmp/x/\r\nfile:///tmp/%41\r\n", "text/uri-list");
  auto uris = service_->file_uris();
  ASSERT_TRUE(uris) << uris.error().text;
  EXPECT_EQ(absolute_paths(*uris), (std::vector<std::filesystem::path>{"/tmp/x", "/tmp/A"}));
}

TEST_F(ClipboardWayland, SelectionChangesAreCountedAndTheHintSeen) {
  const std::uint64_t start = service_->sequence();
  EXPECT_EQ(service_->sequence(), start);
  copy("secret", "x-kde-passwordManagerHint");
  EXPECT_NE(service_->sequence(), start);
  auto concealed = service_->concealed();
  ASSERT_TRUE(concealed);
  EXPECT_TRUE(*concealed);
}

}  // namespace
}  // namespace pontra::platform::clipboard
