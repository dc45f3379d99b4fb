// Pure parts of X11 capture, windows and cursor: no server needed.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "engine/capture/input_event.hpp"
#include "engine/capture/own_windows.hpp"
#include "engine/capture/x11_cursor.hpp"
#include "engine/capture/x11_grab.hpp"
#include "engine/capture/x11_windows.hpp"

namespace pontra::capture {
namespace {

using namespace std::string_literals;

TEST(CaptureOutputSize, ScalesToTheWidthLimitWithEvenSides) {
  struct Case {
    std::uint32_t w, h, max_width, out_w, out_h;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 1280, 720}, {1366, 768, 1000, 1000, 562}, {1920, 1080, 1920, 1920, 1080},
      {1367, 767, 4096, 1366, 766},  {3, 3, 4096, 2, 2},           {1, 1, 4096, 2, 2},
      {1000, 10, 10, 10, 2},  // height 0.1 rounds to 0, then up to 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " max " + std::to_string(c.max_width));
    EXPECT_EQ(capture_output_size(c.w, c.h, c.max_width), std::make_pair(c.out_w, c.out_h));
  }
}

// A 4 × 2 picture of one grey, B, G, R, X.
std::vector<std::uint8_t> grey_picture(std::uint8_t v) {
  std::vector<std::uint8_t> p(4 * 2 * 4, v);
  for (std::size_t i = 3; i < p.size(); i += 4) p[i] = 0x77;  // filler bytes stay as they are
  return p;
}

TEST(DrawCursorPixels, BlendsPremultipliedAndClipsAtTheEdges) {
  const std::uint32_t white = 0xFFFFFFFF, half_red = 0x80800000, clear = 0x00000000;
  struct Case {
    std::string what;
    std::int64_t left, top;
    std::vector<std::uint32_t> image;  // 2 × 1
    // Changed picture pixels: index → B, G, R.
    std::vector<std::pair<int, std::array<std::uint8_t, 3>>> changed;
  };
  // Picture grey 100: half red over it gives 100 × 127 / 255 = 49 in B and G, 49 + 128 = 177 in R.
  const Case cases[] = {
      {"inside", 1, 0, {white, half_red}, {{1, {255, 255, 255}}, {2, {49, 49, 177}}}},
      {"transparent pixels leave the picture alone", 0, 1, {clear, clear}, {}},
      {"left edge is clipped, not wrapped onto the row above", -1, 1, {white, half_red}, {{4, {49, 49, 177}}}},
      {"right edge is clipped, not wrapped onto the next row", 3, 0, {white, half_red}, {{3, {255, 255, 255}}}},
      {"below the picture", 0, 2, {white, white}, {}},
      {"above the picture", 0, -1, {white, white}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> picture = grey_picture(100);
    draw_cursor_pixels(picture, 4, 2, c.image, 2, 1, c.left, c.top);
    std::vector<std::uint8_t> expected = grey_picture(100);
    for (const auto& [index, bgr] : c.changed) {
      for (int k = 0; k < 3; ++k) expected[index * 4 + k] = bgr[k];
    }
    EXPECT_EQ(picture, expected);
  }
}

TEST(CursorRgba, UndoesThePremultiplication) {
  struct Case {
    std::uint32_t argb;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {0x00FFFFFF, {0, 0, 0, 0}},          // no alpha: nothing of the colour survives
      {0x80404040, {127, 127, 127, 128}},  // 64 × 255 / 128
      {0xFF102030, {0x10, 0x20, 0x30, 255}},
      {0x10FF0000, {255, 0, 0, 16}},  // a colour above its alpha is held at 255
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argb);
    const std::vector<std::uint32_t> in{c.argb};
    EXPECT_EQ(cursor_rgba(in), std::vector<std::uint8_t>(c.rgba.begin(), c.rgba.end()));
  }
}

TEST(RgbaPngBase64, DecodesBackToTheSamePixels) {
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 4,   250, 251, 252, 253, 0, 0,   0, 0,
                                          9, 8, 7, 255, 10,  20,  30,  40,  0, 255, 0, 128};
  const auto text = rgba_png_base64(rgba, 3, 2);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size() % 4, 0u);  // padded
  std::string unpadded = *text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const auto png = crypto::base64_decode(unpadded);
  ASSERT_TRUE(png);
  ASSERT_GE(png->size(), 26u);
  EXPECT_EQ((*png)[25], 6);  // IHDR colour type: RGBA
  EXPECT_EQ((*png)[24], 8);  // bit depth

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png->data(), png->size()), 0);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr), 0);
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(back, rgba);

  EXPECT_FALSE(rgba_png_base64(rgba, 3, 3));  // too few pixels for the size
  EXPECT_FALSE(rgba_png_base64({}, 0, 0));
}

CursorShape shape(std::uint64_t serial) { return CursorShape{"png" + std::to_string(serial), serial}; }

TEST(CursorCache, KeepsTheCurrentShapeAndEmptiesWhenFull) {
  CursorCache cache;
  EXPECT_EQ(cache.current(), std::nullopt);
  int built = 0;
  auto make = [&](std::uint64_t serial) {
    return [&built, serial]() -> std::optional<CursorShape> {
      ++built;
      return shape(serial);
    };
  };
  for (std::uint64_t s = 1; s <= 65; ++s) ASSERT_TRUE(cache.observe(s, make(s)));
  EXPECT_EQ(cache.size(), 65u);
  EXPECT_EQ(cache.current(), shape(65));
  ASSERT_TRUE(cache.observe(3, make(3)));  // known: made current, not built again
  EXPECT_EQ(built, 65);
  EXPECT_EQ(cache.current(), shape(3));

  ASSERT_TRUE(cache.observe(66, make(66)));  // the 66th shape empties the cache first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.current(), shape(66));

  // A failed build changes nothing, not even the current shape.
  EXPECT_FALSE(cache.observe(67, [] { return std::optional<CursorShape>(); }));
  EXPECT_EQ(cache.current(), shape(66));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(WindowText, AppNameAndTitleFromRawProperties) {
  struct Case {
    std::string wm_class, app;
  };
  const Case apps[] = {
      {"gnome-terminal-server\0Gnome-terminal\0"s, "gnome terminal"},
      {"firefox\0Firefox"s, "firefox"},
      {"\0\0Only-Class\0"s, ""},  // empty pieces do not count: there is no second piece
      {"a\0\0B\0"s, "b"},
      {"single"s, ""},
      {""s, ""},
      {"x\0\xC3\x89KRAN-\xFF\0"s, "\xC3\xA9kran \xEF\xBF\xBD"},  // full lowercase, bad bytes replaced
  };
  for (const Case& c : apps) {
    SCOPED_TRACE(c.wm_class);
    EXPECT_EQ(window_app_name(c.wm_class), c.app);
  }
  EXPECT_EQ(window_title("Terminal\0\0"s), "Terminal");
  EXPECT_EQ(window_title("a\0b"s), "a\0b"s);  // only trailing NULs go
  EXPECT_EQ(window_title("caf\xC3"s), "caf\xEF\xBF\xBD");
}

TEST(OwnWindowsFilter, DropsOwnAndTinyWindowsAndMarksTheRest) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  auto win = [](std::uint64_t id, double w, double h, std::uint32_t pid, std::string title = "t") {
    WindowInfo i;
    i.id = id;
    i.w = w;
    i.h = h;
    i.pid = pid;
    i.title = std::move(title);
    i.app = "app";
    return i;
  };
  std::vector<WindowInfo> windows = {
      win(1, 80, 80, 10),            // exactly large enough
      win(2, 80, 79, 10),            // too low
      win(3, 79.5, 400, 10),         // too narrow, by half a pixel
      win(4, 500, 500, own),         // this program's own
      win(5, 500, 500, 11, "Bank"),  // sensitive by the classifier
      win(6, 500, 500, 12),         win(7, 500, 500, 13),
  };
  windows[5].label = "preset";
  windows[6].candidate = false;
  const std::vector<std::uint64_t> masked = {5, 4, 99};  // 99 is no longer on the desktop
  const SensitiveClassifier classify = [](std::string_view, std::string_view, std::string_view title) {
    return title == "Bank" ? std::optional<std::string>("bank") : std::nullopt;
  };
  const std::vector<ShareableWindow> expected = {
      {"app", "t", 1, false, false},
      {"app", "Bank", 5, true, true},
      {"app", "t", 6, false, true},
  };
  EXPECT_EQ(own_windows_filter(windows, masked, classify), expected);
}

TEST(InputEventText, WritesTheKindAndItsFields) {
  struct Case {
    InputEvent event;
    std::string text;
  };
  const Case cases[] = {
      {MouseMove{0.25, 0.5}, "MouseMove { x: 0.25, y: 0.5 }"},
      {MouseMove{1, 0}, "MouseMove { x: 1.0, y: 0.0 }"},
      {MouseButton{2, true}, "MouseButton { button: 2, down: true }"},
      {Wheel{-3.5, 120}, "Wheel { dx: -3.5, dy: 120.0 }"},
      {Key{"KeyA", {"Shift", "Control"}, false}, "Key { code: \"KeyA\", mods: [\"Shift\", \"Control\"], down: false }"},
      {Text{"a\"b\n"}, "Text { text: <4 znakow> }"},            // never the text itself
      {Typed{"sekret\xC3\xB3"}, "Typed { text: <7 znakow> }"},  // never the typed characters themselves
  };
  for (const Case& c : cases) EXPECT_EQ(input_event_text(c.event), c.text);
}

}  // namespace
}  // namespace pontra::capture
