#include "support/x11_event_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace pontra::test {

std::ostream& operator<<(std::ostream& os, const XInputEvent& e) {
  return os << "{" << int(e.type) << ", " << int(e.detail) << ", " << e.state << "}";
}

void x11_sync(xcb_connection_t* conn) {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

std::optional<std::uint16_t> read_counter(const std::uint8_t* luma, int stride, int width, int height) {
  // A picture scaled for a window has blocks of a fractional width: their places are kept in fractions, so that
  // the last blocks are not sampled across their neighbours' edges.
  const double block = static_cast<double>(width) / TestPicture::kBlocksAcross;
  if (block < 4 || height < 3 * block) return std::nullopt;
  const int half = static_cast<int>(block / 2);
  std::uint16_t value = 0;
  for (int bit = 0; bit < TestPicture::kBits; ++bit) {
    // The middle half of the block in both directions, away from the edges a codec blurs.
    const int x0 = static_cast<int>((1 + bit + 0.25) * block), y0 = static_cast<int>(1.25 * block);
    long sum = 0;
    int count = 0;
    for (int y = y0; y < y0 + half; ++y)
      for (int x = x0; x < x0 + half; ++x, ++count) sum += luma[y * stride + x];
    const long mean = sum / std::max(count, 1);
    if (mean > 80 && mean < 176) return std::nullopt;
    value = static_cast<std::uint16_t>((value << 1) | (mean >= 176 ? 1 : 0));
  }
  return value;
}

ScreenCounterWatch::ScreenCounterWatch(const std::string& display, double x, double y, double width) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return;
  }
  ok_ = true;
  thread_ = std::thread([this, c, x, y, width] {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The counter's blocks lie in the top three block rows and the left 17.5 blocks of the picture.
    const double block = width / TestPicture::kBlocksAcross;
    const int w = static_cast<int>(std::ceil(17.5 * block)), h = static_cast<int>(std::ceil(3 * block)) + 1;
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h);
    std::optional<std::uint16_t> last;
    while (!stop_.load()) {
      xcb_get_image_cookie_t asked = xcb_get_image(
          c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(std::lround(x)),
          static_cast<std::int16_t>(std::lround(y)), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u);
      xcb_get_image_reply_t* image = xcb_get_image_reply(c, asked, nullptr);
      if (!image) break;
      const double at =
          std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      if (xcb_get_image_data_length(image) >= w * h * 4) {
        const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        for (std::size_t i = 0; i < luma.size(); ++i)
          luma[i] = static_cast<std::uint8_t>(((px[i] >> 16 & 255) + (px[i] >> 8 & 255) + (px[i] & 255)) / 3);
        // The whole picture's width sets the blocks' size; only the strip is read.
        const auto value = read_counter(luma.data(), w, static_cast<int>(width), h);
        if (value && value != last) {
          last = value;
          std::lock_guard lock(mu_);
          seen_.emplace(*value, at);
        }
      }
      std::free(image);
      ++reads_;
      // A millisecond between reads bounds the error and leaves the server to the viewer's own drawing.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    xcb_disconnect(c);
  });
}

ScreenCounterWatch::~ScreenCounterWatch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::map<std::uint64_t, double> ScreenCounterWatch::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

X11EventWindow::X11EventWindow(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
  if (xcb_connection_has_error(conn_) != 0) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  width_ = screen->width_in_pixels;
  height_ = screen->height_in_pixels;
  window_ = xcb_generate_id(conn_);
  const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                             XCB_EVENT_MASK_BUTTON_RELEASE;
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                    &mask);
  xcb_map_window(conn_, window_);
  x11_sync(conn_);
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  x11_sync(conn_);
}

void X11EventWindow::focus() {
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  x11_sync(conn_);
}

void X11EventWindow::paint(std::uint16_t counter, unsigned phase) {
  if (window_ == 0) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  if (gc_ == 0) {
    // The picture lives in a pixmap that is the window's background, so the server itself repaints whatever
    // another window uncovers.
    pixmap_ = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, screen->root_depth, pixmap_, window_, width_, height_);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, pixmap_, 0, nullptr);
    xcb_change_window_attributes(conn_, window_, XCB_CW_BACK_PIXMAP, &pixmap_);
  }
  const int ax = area_w_ > 0 ? area_x_ : 0, ay = area_h_ > 0 ? area_y_ : 0;
  const int w = area_w_ > 0 ? area_w_ : width_, h = area_h_ > 0 ? area_h_ : height_;
  std::vector<std::uint32_t> picture(static_cast<std::size_t>(w) * h);
  const int block = w / TestPicture::kBlocksAcross;
  const int bars_top = h - h / 4;
  for (int y = 0; y < h; ++y) {
    std::uint32_t* row = picture.data() + static_cast<std::size_t>(y) * w;
    if (y >= bars_top) {
      for (int x = 0; x < w; ++x) row[x] = TestPicture::kBars[std::min(3, x * 4 / w)];
      continue;
    }
    const std::uint32_t g = static_cast<std::uint32_t>(y * 255 / bars_top);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t r = static_cast<std::uint32_t>((x + phase * 8) % w) * 255 / w;
      row[x] = (r << 16) | (g << 8) | 0x60;
    }
  }
  // The counter row sits on a grey band, so that the gradient never touches the blocks.
  for (int y = block / 2; y < 2 * block + block / 2; ++y) {
    std::uint32_t* row = picture.data() + static_cast<std::size_t>(y) * w;
    std::fill(row + block / 2, row + (TestPicture::kBits + 1) * block + block / 2, 0x808080);
    if (y < block || y >= 2 * block) continue;
    for (int bit = 0; bit < TestPicture::kBits; ++bit) {
      const bool one = (counter >> (TestPicture::kBits - 1 - bit)) & 1;
      std::fill(row + (1 + bit) * block, row + (2 + bit) * block, one ? 0xFFFFFF : 0x000000);
    }
  }
  // The picture in its area of the window, the rest black.
  pixels_.assign(static_cast<std::size_t>(width_) * height_, 0);
  for (int y = 0; y < h; ++y) {
    if (ay + y < 0 || ay + y >= height_) continue;
    const int from = std::max(0, -ax), to = std::min(w, width_ - ax);
    if (from >= to) continue;
    std::copy(picture.begin() + static_cast<std::ptrdiff_t>(y) * w + from,
              picture.begin() + static_cast<std::ptrdiff_t>(y) * w + to,
              pixels_.begin() + static_cast<std::ptrdiff_t>(ay + y) * width_ + ax + from);
  }
  // One request carries at most the server's limit, so the picture goes in bands of rows.
  const std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(conn_)) * 4 - 64;
  const int rows = std::max<int>(1, static_cast<int>(max_bytes / (static_cast<std::size_t>(width_) * 4)));
  for (int y = 0; y < height_; y += rows) {
    const int n = std::min(rows, height_ - y);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, width_, n, 0, y, 0, screen->root_depth,
                  static_cast<std::uint32_t>(n) * width_ * 4,
                  reinterpret_cast<const std::uint8_t*>(pixels_.data() + static_cast<std::size_t>(y) * width_));
  }
  xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
  x11_sync(conn_);
}

void X11EventWindow::set_area(int x, int y, int width, int height) {
  area_x_ = x;
  area_y_ = y;
  area_w_ = std::max(0, width);
  area_h_ = std::max(0, height);
}

X11EventWindow::~X11EventWindow() {
  if (gc_ != 0) {
    xcb_free_gc(conn_, gc_);
    xcb_free_pixmap(conn_, pixmap_);
  }
  if (window_ != 0) {
    xcb_destroy_window(conn_, window_);
    x11_sync(conn_);
  }
  xcb_disconnect(conn_);
}

std::vector<XInputEvent> X11EventWindow::take(xcb_connection_t* injector) {
  x11_sync(injector);
  x11_sync(conn_);
  std::vector<XInputEvent> out;
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_)) {
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev);
      // Only key events are compared with their modifier state; buttons 6 and 7 have no state bits.
      const bool key = type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE;
      out.push_back({type, k->detail, key ? k->state : std::uint16_t{0}});
    }
    std::free(ev);
  }
  return out;
}

std::pair<int, int> X11EventWindow::pointer(xcb_connection_t* injector) {
  x11_sync(injector);
  auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, window_), nullptr);
  if (reply == nullptr) return {-1, -1};
  std::pair<int, int> at{reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

}  // namespace pontra::test
