#include "engine/capture/x11_input.hpp"

#include <gtest/gtest.h>
#include <xcb/record.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capture/x11_monitors.hpp"
#include "engine/log/log.hpp"
#include "support/x11_event_window.hpp"
#include "support/xvfb.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::capture {
namespace {

using test::Xvfb;

using test::x11_sync;
using Event = test::XInputEvent;
using TestWindow = test::X11EventWindow;

// Server-side trace through the RECORD extension of every ChangeKeyboardMapping request, from any client, and
// of every key event, in the order the server handled them. Typing remaps a key and restores it within a few
// milliseconds, which no client could observe reliably by asking for the map afterwards.
class KeyTrace {
 public:
  struct Entry {
    bool mapping;       // a ChangeKeyboardMapping request; otherwise a key event
    std::uint8_t code;  // first key code of the request, or the event's key code
    std::uint8_t type;  // event type
    std::vector<std::uint32_t> keysyms;
    bool operator==(const Entry&) const = default;
  };

  explicit KeyTrace(const std::string& display)
      : control_(*x11_connect(display.c_str())), data_(*x11_connect(display.c_str())) {
    xcb_connection_t* c = control_.get();
    context_ = xcb_generate_id(c);
    xcb_record_range_t range{};
    range.core_requests = {XCB_CHANGE_KEYBOARD_MAPPING, XCB_CHANGE_KEYBOARD_MAPPING};
    range.device_events = {XCB_KEY_PRESS, XCB_KEY_RELEASE};
    const xcb_record_client_spec_t all = XCB_RECORD_CS_ALL_CLIENTS;
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_record_create_context_checked(c, context_, 0, 1, 1, &all, &range));
    ok_ = error == nullptr;
    std::free(error);
    if (ok_) {
      cookie_ = xcb_record_enable_context(data_.get(), context_);
      xcb_flush(data_.get());
      // The first reply says recording has started.
      std::free(next());
    }
  }

  bool ok() const { return ok_; }

  // Stops recording and returns what it saw.
  std::vector<Entry> finish() {
    xcb_connection_t* c = control_.get();
    std::free(xcb_request_check(c, xcb_record_disable_context_checked(c, context_)));
    while (auto* reply = next()) {
      const std::uint8_t category = reply->category;
      const std::uint8_t* p = xcb_record_enable_context_data(reply);
      const std::size_t n = static_cast<std::size_t>(xcb_record_enable_context_data_length(reply));
      if (category == 1) parse_requests(p, n);
      if (category == 0) parse_events(p, n);
      std::free(reply);
      if (category == 5) break;  // end of data
    }
    std::free(xcb_request_check(c, xcb_record_free_context_checked(c, context_)));
    return entries_;
  }

 private:
  xcb_record_enable_context_reply_t* next() { return xcb_record_enable_context_reply(data_.get(), cookie_, nullptr); }
  void parse_requests(const std::uint8_t* p, std::size_t n) {
    while (n >= 8) {
      std::uint16_t units;
      std::memcpy(&units, p + 2, 2);
      const std::size_t len = std::size_t{units} * 4;
      if (len < 8 || len > n) return;
      if (p[0] == XCB_CHANGE_KEYBOARD_MAPPING) {
        std::vector<std::uint32_t> syms(std::size_t{p[1]} * p[5]);
        std::memcpy(syms.data(), p + 8, syms.size() * 4);
        entries_.push_back({true, p[4], 0, syms});
      }
      p += len;
      n -= len;
    }
  }
  void parse_events(const std::uint8_t* p, std::size_t n) {
    for (; n >= 32; p += 32, n -= 32) entries_.push_back({false, p[1], static_cast<std::uint8_t>(p[0] & 0x7F), {}});
  }

  X11Connection control_;
  X11Connection data_;
  std::uint32_t context_ = 0;
  xcb_record_enable_context_cookie_t cookie_{};
  bool ok_ = false;
  std::vector<Entry> entries_;
};

class X11Input : public test::XvfbSuite<X11Input> {
 protected:
  static void SetUpTestSuite() { start(3840, 1080, test::two_monitors()); }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    state_ = x11_state_open(server_->display().c_str());
    ASSERT_NE(state_, nullptr);
    window_ = std::make_unique<TestWindow>(server_->display());
  }

  std::unique_ptr<X11State> state_;
  std::unique_ptr<TestWindow> window_;
};

TEST_F(X11Input, PointerLandsOnTheDisplayPixel) {
  struct Case {
    std::uint32_t display;
    double x, y;
    std::pair<int, int> at;
  };
  const Case cases[] = {
      {1, 1, 1, {3839, 1079}},
      {1, -0.5, 0.5, {1920, 539}},
      {1, 7, -3, {3839, 0}},
      {0, 0, 0, {0, 0}},
      {0, 1, 1, {1919, 1079}},
      {9, 1, 0, {1919, 0}},  // past the last display: the primary one
      {kAllDisplays, 1, 1, {3839, 1079}},
      {kAllDisplays, 0.5, 0.25, {1919, 269}},
      {1, std::nan(""), 1, {1920, 1079}},
  };
  for (const Case& c : cases) {
    x11_move_pointer(state_.get(), c.display, c.x, c.y);
    EXPECT_EQ(window_->pointer(state_->conn()), c.at) << c.display << " " << c.x << "," << c.y;
  }
}

// The window's test picture, read back from the screen as a capture sees it: the counter from the luma of the
// blocks, and the colour bars along the bottom.
TEST_F(X11Input, TestPictureCarriesItsCounterAndBars) {
  xcb_connection_t* c = window_->conn();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  for (const std::uint16_t counter : {std::uint16_t{0}, std::uint16_t{0xA5C3}, std::uint16_t{0xFFFF}}) {
    window_->paint(counter, counter % 7);
    auto* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u), nullptr);
    ASSERT_NE(image, nullptr);
    const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < luma.size(); ++i) {
      const std::uint32_t p = px[i];
      luma[i] = static_cast<std::uint8_t>(16 + (47 * ((p >> 16) & 255) + 157 * ((p >> 8) & 255) + 16 * (p & 255)) / 256);
    }
    EXPECT_EQ(test::read_counter(luma.data(), w, w, h), counter);
    for (int bar = 0; bar < 4; ++bar)
      EXPECT_EQ(px[static_cast<std::size_t>(h - 10) * w + bar * w / 4 + w / 8] & 0xFFFFFF, test::TestPicture::kBars[bar]);
    std::free(image);
  }
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h, 128);
  EXPECT_EQ(test::read_counter(grey.data(), w, w, h), std::nullopt) << "no counter in a plain picture";
}

TEST_F(X11Input, KeysWithModifiersArriveAsXKeyCodes) {
  constexpr std::uint16_t kLeftShift = 42, kA = 30;
  x11_fake_key(state_.get(), kLeftShift, true);
  x11_fake_key(state_.get(), kA, true);
  x11_fake_key(state_.get(), kA, false);
  x11_fake_key(state_.get(), kLeftShift, false);
  x11_fake_key(state_.get(), kA, true);
  x11_fake_key(state_.get(), kA, false);
  x11_fake_key(state_.get(), 250, true);  // past the X range: key code 255
  x11_fake_key(state_.get(), 250, false);
  const std::uint16_t shift = XCB_MOD_MASK_SHIFT;
  const std::vector<Event> expected = {
      {XCB_KEY_PRESS, 50, 0}, {XCB_KEY_PRESS, 38, shift}, {XCB_KEY_RELEASE, 38, shift}, {XCB_KEY_RELEASE, 50, shift},
      {XCB_KEY_PRESS, 38, 0}, {XCB_KEY_RELEASE, 38, 0},   {XCB_KEY_PRESS, 255, 0},      {XCB_KEY_RELEASE, 255, 0},
  };
  EXPECT_EQ(window_->take(state_->conn()), expected);
}

TEST_F(X11Input, WheelStepsAreButtonClicks) {
  struct Case {
    std::int32_t vertical, horizontal;
    std::vector<std::uint8_t> buttons;  // each clicked: pressed, then released
  };
  const Case cases[] = {
      {-3, 2, {4, 4, 4, 7, 7}},
      {1, -1, {5, 6}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    x11_scroll(state_.get(), c.vertical, c.horizontal);
    std::vector<Event> expected;
    for (std::uint8_t b : c.buttons) {
      expected.push_back({XCB_BUTTON_PRESS, b, 0});
      expected.push_back({XCB_BUTTON_RELEASE, b, 0});
    }
    EXPECT_EQ(window_->take(state_->conn()), expected) << c.vertical << "," << c.horizontal;
  }
}

TEST_F(X11Input, TypedTextRemapsTheSpareKeyPerCharacter) {
  ASSERT_TRUE(state_->has_spare_key);
  const std::uint8_t spare = state_->spare_key;
  const std::size_t per = state_->keysyms_per_keycode;
  struct Case {
    std::string text;
    std::vector<std::uint32_t> keysyms;
  };
  const Case cases[] = {
      {"é€", {0xE9, 0x1000000 + 0x20AC}},
      {"ab", {0x61, 0x62}},
      {std::string("x\0", 2), {0x78, 0}},
      {"", {}},
  };
  for (const Case& c : cases) {
    KeyTrace trace(server_->display());
    ASSERT_TRUE(trace.ok());
    x11_type_text(state_.get(), c.text);
    x11_sync(state_->conn());
    std::vector<KeyTrace::Entry> expected;
    for (std::uint32_t sym : c.keysyms) {
      expected.push_back({true, spare, 0, std::vector<std::uint32_t>(per, sym)});
      expected.push_back({false, spare, XCB_KEY_PRESS, {}});
      expected.push_back({false, spare, XCB_KEY_RELEASE, {}});
    }
    expected.push_back({true, spare, 0, std::vector<std::uint32_t>(per, 0)});  // cleared once at the end
    const auto seen = trace.finish();
    EXPECT_EQ(seen, expected) << c.text;

    std::vector<Event> keys;
    for (std::size_t i = 0; i < c.keysyms.size(); ++i) {
      keys.push_back({XCB_KEY_PRESS, spare, 0});
      keys.push_back({XCB_KEY_RELEASE, spare, 0});
    }
    EXPECT_EQ(window_->take(state_->conn()), keys) << c.text;
  }
}

class WarningLog : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::warn; }
  void write(log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(target) + ": " + std::string(message));
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(X11InputFullKeyboard, TypingWithoutASpareKeyWarnsAndSendsNothing) {
  static WarningLog sink;
  ASSERT_TRUE(log::install(&sink));
  log::set_max_level(log::Level::warn);

  auto server = Xvfb::start(640, 480);
  ASSERT_TRUE(server) << server.error().message;
  const std::string display = (*server)->display();
  {
    // Give every key code without symbols one, before the state is built.
    auto filler = *x11_connect(display.c_str());
    xcb_connection_t* c = filler.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    ASSERT_NE(map, nullptr);
    const int per = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int k = 0; k < count; ++k) {
      bool empty = true;
      for (int j = 0; j < per; ++j) empty = empty && syms[k * per + j] == 0;
      if (!empty) continue;
      const std::vector<xcb_keysym_t> fill(per, 0xFFC8);  // F11
      xcb_change_keyboard_mapping(c, 1, static_cast<xcb_keycode_t>(setup->min_keycode + k), per, fill.data());
    }
    std::free(map);
    x11_sync(c);
  }
  auto state = x11_state_open(display.c_str());
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->has_spare_key);

  KeyTrace trace(display);
  ASSERT_TRUE(trace.ok());
  sink.take();
  x11_type_text(state.get(), "abc");
  x11_type_text(state.get(), "d");
  x11_sync(state->conn());
  EXPECT_TRUE(trace.finish().empty());
  const std::string line = "krv_core::linux_x11: X11: brak wolnego klawisza do wpisania tekstu";
  EXPECT_EQ(sink.take(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace pontra::capture
