#include "engine/capture/x11_cursor.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

#include "crypto/encoding.hpp"
#include "engine/capture/x11_input.hpp"
#include "support/xvfb.hpp"

namespace pontra::capture {
namespace {

using test::Xvfb;

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

std::vector<std::uint8_t> decode_png(const std::string& base64) {
  std::string unpadded = base64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const auto png = crypto::base64_decode(unpadded);
  if (!png) return {};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png->data(), png->size()) == 0) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) return {};
  return rgba;
}

class X11Cursor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto server = Xvfb::start(1920, 1080);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    state_ = x11_state_open(server_->display().c_str());
    ASSERT_NE(state_, nullptr);
    conn_.emplace(*x11_connect(server_->display().c_str()));
  }

  // Gives the root window an ARGB cursor of width × height premultiplied pixels.
  void set_root_cursor(const std::vector<std::uint32_t>& argb, std::uint16_t width, std::uint16_t height,
                       std::uint16_t xhot, std::uint16_t yhot) {
    xcb_connection_t* c = conn_->get();
    auto* formats = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
    ASSERT_NE(formats, nullptr);
    xcb_render_pictformat_t argb32 = 0;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem > 0;
         xcb_render_pictforminfo_next(&it)) {
      const auto& f = *it.data;
      if (f.depth == 32 && f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.direct.alpha_shift == 24 &&
          f.direct.red_shift == 16 && f.direct.alpha_mask == 0xFF) {
        argb32 = f.id;
      }
    }
    std::free(formats);
    ASSERT_NE(argb32, 0u);
    const std::uint32_t pixmap = xcb_generate_id(c), gc = xcb_generate_id(c), picture = xcb_generate_id(c);
    const std::uint32_t cursor = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pixmap, conn_->root(), width, height);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, height, 0, 0, 0, 32,
                  static_cast<std::uint32_t>(argb.size() * 4), reinterpret_cast<const std::uint8_t*>(argb.data()));
    xcb_render_create_picture(c, picture, pixmap, argb32, 0, nullptr);
    xcb_render_create_cursor(c, cursor, picture, xhot, yhot);
    xcb_change_window_attributes(c, conn_->root(), XCB_CW_CURSOR, &cursor);
    sync(c);
  }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<X11State> state_;
  std::optional<X11Connection> conn_;
  CursorCache cache_;
};

TEST_F(X11Cursor, ShapeIsTheStraightAlphaImageAndChangesSerial) {
  EXPECT_EQ(x11_cursor_shape(cache_), std::nullopt);  // nothing before the first position query

  set_root_cursor({0x80404040, 0xFF00FF00, 0x00FFFFFF, 0xFF102030, 0xFF0000FF, 0xFFFFFFFF}, 3, 2, 1, 0);
  const auto first = x11_cursor_query(state_.get(), cache_);
  ASSERT_TRUE(first);
  const auto shape = x11_cursor_shape(cache_);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->serial, first->serial);
  EXPECT_EQ(shape->width_px, 3u);
  EXPECT_EQ(shape->height_px, 2u);
  EXPECT_EQ(shape->width, 3.0);
  EXPECT_EQ(shape->hot_x, 1.0);
  EXPECT_EQ(shape->hot_y, 0.0);
  // How the server stores a translucent cursor pixel is its own affair; the exact arithmetic is tested on its
  // own. Opaque and transparent pixels come through exactly, and alpha is kept.
  std::vector<std::uint8_t> rgba = decode_png(shape->png);
  ASSERT_EQ(rgba.size(), 24u);
  EXPECT_EQ(rgba[3], 128);
  EXPECT_TRUE(rgba[0] == rgba[1] && rgba[1] == rgba[2]);
  rgba.erase(rgba.begin(), rgba.begin() + 4);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{0, 255, 0,   255, 0,   0,   0,   0,  0x10, 0x20, 0x30, 255,  //
                                             0, 0,   255, 255, 255, 255, 255, 255}));

  // The same shape again: the same serial, nothing new cached.
  ASSERT_EQ(x11_cursor_query(state_.get(), cache_)->serial, first->serial);
  EXPECT_EQ(cache_.size(), 1u);

  set_root_cursor({0xFFFF0000}, 1, 1, 0, 0);
  const auto second = x11_cursor_query(state_.get(), cache_);
  ASSERT_TRUE(second);
  EXPECT_NE(second->serial, first->serial);
  EXPECT_EQ(x11_cursor_shape(cache_)->width_px, 1u);
  EXPECT_EQ(decode_png(x11_cursor_shape(cache_)->png), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(cache_.size(), 2u);
}

TEST_F(X11Cursor, PositionIsRelativeToTheDisplay) {
  struct Case {
    std::vector<test::XMonitor> layout;
    std::uint32_t display;
    double nx, ny;  // where the pointer is put on `display`
    double x, y;    // what the query answers for display 0
  };
  const Case cases[] = {
      {{{"one", 0, 0, 1920, 1080, true}}, 0, 1, 1, 1, 1},
      {{{"one", 0, 0, 1920, 1080, true}}, 0, 0, 0, 0, 0},
      // Not clamped: a pointer on the other monitor is outside 0..1.
      {{{"right", 960, 0, 960, 1080, true}, {"left", 0, 0, 960, 1080, false}}, 1, 0, 1, -960.0 / 959, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->set_monitors(c.layout));
    x11_move_pointer(state_.get(), c.display, c.nx, c.ny);
    const auto pos = cursor_position(state_.get(), cache_, 0);
    ASSERT_TRUE(pos);
    EXPECT_DOUBLE_EQ(pos->x, c.x);
    EXPECT_DOUBLE_EQ(pos->y, c.y);
    EXPECT_EQ(pos->shape, x11_cursor_shape(cache_)->serial);
  }

  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_FALSE(cursor_position(state_.get(), cache_, 0));
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(x11_cursor_query(nullptr, cache_));
  EXPECT_FALSE(cursor_position(nullptr, cache_, 0));
}

}  // namespace
}  // namespace pontra::capture
