// The clipboard commands under a private X server, against xclip as the other program.

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "clipx_fixture.hpp"
#include "engine/platform/clipboard/clipboard.hpp"
#include "shell/clipx/offers.hpp"
#include "shell/clipx/receive.hpp"
#include "shell/clipx/text_image.hpp"
#include "support/eventually.hpp"
#include "support/xclip.hpp"
#include "support/xvfb.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
namespace cb = platform::clipboard;
using namespace std::chrono_literals;

// A `width` × `height` JPEG of a colour ramp.
std::string jpeg_of(unsigned width, unsigned height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(width * 3);
  while (info.next_scanline < height) {
    for (unsigned x = 0; x < width * 3; ++x) row[x] = static_cast<unsigned char>(x * 9 + info.next_scanline * 17);
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

class ClipxClipboardX11 : public ClipxTest {
 protected:
  static void SetUpTestSuite() {
    auto server = Xvfb::start(320, 240);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto service = cb::shared_service();
    ASSERT_TRUE(service) << service.error().text;
    service_ = *service;
  }
  void TearDown() override { xclips_.clear(); }

  // xclip owning the clipboard with `bytes` in `target`; returns once it owns it.
  void xclip_in(const std::string& bytes, const std::string& target) {
    const std::uint64_t before = service_->sequence();
    const fs::path file = files() / fmt::format("xclip-{}", xclips_.size());
    put(file, bytes);
    auto child = xclip_own(file, target);
    ASSERT_TRUE(child);
    xclips_.push_back(std::move(*child));
    ASSERT_TRUE(eventually([&] { return service_->sequence() != before; }, 5s));
  }

  static inline Xvfb* server_ = nullptr;
  std::shared_ptr<cb::Service> service_;
  std::vector<util::ChildProcess> xclips_;
};

TEST_F(ClipxClipboardX11, TextBothWays) {
  const std::string text = "dwie linie\nzweite Zeile äöü";
  EXPECT_EQ(call("clip_write", R"({"text":"dwie linie\nzweite Zeile äöü"})"), ok("null"));
  EXPECT_EQ(xclip_read("UTF8_STRING"), text);
  EXPECT_EQ(call("clip_read"), ok(R"("dwie linie\nzweite Zeile äöü")"));
  xclip_in("z xclipa", "UTF8_STRING");
  EXPECT_EQ(call("clip_read"), ok(R"("z xclipa")"));
  // Text is no picture.
  EXPECT_EQ(call("clipx_image_get"), ui::bytes_envelope(""));
}

TEST_F(ClipxClipboardX11, PicturesGoOutAsPngAndUnknownFormatsLeaveTheClipboard) {
  EXPECT_EQ(call_raw("clipx_image_set", jpeg_of(7, 5)), ok("null"));
  const std::string png = xclip_read("image/png");
  auto pasted = cb::decode_png(span_of(png));
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->width, 7u);
  EXPECT_EQ(pasted->height, 5u);

  EXPECT_EQ(call_raw("clipx_image_set", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"), err("nieobslugiwany format obrazu"));
  EXPECT_EQ(call_raw("clipx_image_set", ""), err("nieobslugiwany format obrazu"));
  EXPECT_EQ(call_raw("clipx_image_set", std::string(33'554'432, 'x')), err("nieobslugiwany format obrazu"));
  EXPECT_EQ(call_raw("clipx_image_set", std::string(33'554'433, 'x')), err("too_large"));
  EXPECT_EQ(call("clipx_image_set", "{}"), err("bad_body"));
  EXPECT_EQ(xclip_read("image/png"), png);

  // A 3 × 2 picture with alpha from another program comes back whole.
  cb::Picture small{3, 2, {}};
  for (std::uint8_t n = 0; n < 24; ++n) small.rgba.push_back(static_cast<std::uint8_t>(n * 10));
  auto small_png = cb::encode_png(small);
  ASSERT_TRUE(small_png);
  xclip_in(std::string(small_png->begin(), small_png->end()), "image/png");
  const std::string got = clipx::clipx_image_get();
  auto back = cb::decode_png(span_of(got));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, small);
}

TEST_F(ClipxClipboardX11, FileListsComeFromAndGoToTheClipboard) {
  fs::create_directories(files() / "x y");
  put(files() / "x y/in.txt", "abc");
  xclip_in("file://" + files().string() + "/x%20y\r\n", "text/uri-list");
  EXPECT_EQ(call("clipx_files"), ok(R"([{"i":0,"path":"x y","size":0,"dir":true},)"
                                    R"({"i":1,"path":"x y/in.txt","size":3,"dir":false}])"));
  EXPECT_EQ(call("clipx_read", R"({"i":1,"offset":0})"), ui::bytes_envelope("abc"));
  // Text on the clipboard: no entries, and the last snapshot stays readable.
  ASSERT_EQ(call("clip_write", R"({"text":"tekst"})"), ok("null"));
  EXPECT_EQ(call("clipx_files"), ok("[]"));
  EXPECT_EQ(call("clipx_read", R"({"i":1,"offset":3})"), ui::bytes_envelope(""));
  EXPECT_EQ(call("clipx_read_sha", R"({"i":1})"), ok("\"" + sha_of("abc") + "\""));

  ASSERT_EQ(call("clipx_recv_begin", R"({"id":4,"files":[{"i":0,"path":"a/x.txt","size":1},)"
                                     R"({"i":1,"path":"b c.txt","size":1}]})"),
            ok("null"));
  EXPECT_EQ(chunk("1", "4", "0"), ok("null"));
  EXPECT_EQ(chunk("2", "4", "1"), ok("null"));
  EXPECT_EQ(call("clipx_recv_file_end", fmt::format(R"({{"id":4,"i":0,"sha256":"{}"}})", sha_of("1"))), ok("null"));
  EXPECT_EQ(call("clipx_recv_file_end", fmt::format(R"({{"id":4,"i":1,"sha256":"{}"}})", sha_of("2"))), ok("null"));
  const fs::path dir = base() / clipx::offer_folder_name(clock_.wall(), 4);
  EXPECT_EQ(call("clipx_recv_done", R"({"id":4})"), ok("\"" + dir.string() + "\""));
  EXPECT_EQ(xclip_read("text/uri-list"), cb::uri_list_text({dir / "a", dir / "b c.txt"}));
  EXPECT_EQ(slurp(dir / "b c.txt"), "2");
}

}  // namespace
}  // namespace pontra::test
