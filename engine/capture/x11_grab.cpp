#include "engine/capture/x11_grab.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "engine/capture/x11_reply.hpp"

namespace pontra::capture {
namespace {

constexpr std::uint32_t kAllPlanes = 0xFFFFFFFF;

bool extension_present(xcb_connection_t* conn, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, ext);
  return data != nullptr && data->present != 0;
}

std::size_t picture_bytes(const MonitorRect& rect) { return std::size_t{rect.width} * rect.height * 4; }

}  // namespace

bool x11_shm_available(xcb_connection_t* conn) {
  // A request of a missing extension would close the connection.
  if (!extension_present(conn, &xcb_shm_id)) return false;
  return x11_reply<xcb_shm_query_version_reply_t>(conn, xcb_shm_query_version(conn)) != nullptr;
}

std::optional<ShmSegment> shm_segment_create(xcb_connection_t* conn, std::size_t size) {
  const int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid < 0) return std::nullopt;
  void* address = ::shmat(shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    ::shmctl(shmid, IPC_RMID, nullptr);
    return std::nullopt;
  }
  const std::uint32_t id = xcb_generate_id(conn);
  const xcb_void_cookie_t attach = xcb_shm_attach_checked(conn, id, static_cast<std::uint32_t>(shmid), 0);
  const bool attached = x11_request_ok(conn, attach.sequence, std::chrono::steady_clock::now() + kX11ReplyLimit);
  ::shmctl(shmid, IPC_RMID, nullptr);
  if (!attached) {
    ::shmdt(address);
    return std::nullopt;
  }
  return ShmSegment{address, size, id};
}

void shm_segment_release(xcb_connection_t* conn, const ShmSegment& segment) {
  xcb_discard_reply(conn, xcb_shm_detach_checked(conn, segment.id).sequence);
  xcb_flush(conn);
  ::shmdt(segment.address);
}

bool x11_root_is_32bpp(xcb_connection_t* conn, std::uint32_t root) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  std::optional<std::uint8_t> depth;
  for (auto it = xcb_setup_roots_iterator(setup); it.rem > 0; xcb_screen_next(&it)) {
    if (it.data->root == root) depth = it.data->root_depth;
  }
  if (!depth) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == *depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

bool x11_grab(xcb_connection_t* conn, std::uint32_t root, const MonitorRect& rect, const ShmSegment* segment,
              std::vector<std::uint8_t>& buffer) {
  const std::size_t len = picture_bytes(rect);
  // The protocol carries the origin and size in 16-bit fields.
  const auto x = static_cast<std::int16_t>(rect.x);
  const auto y = static_cast<std::int16_t>(rect.y);
  const auto w = static_cast<std::uint16_t>(rect.width);
  const auto h = static_cast<std::uint16_t>(rect.height);
  if (segment != nullptr && segment->size >= len) {
    auto reply = x11_reply<xcb_shm_get_image_reply_t>(
        conn, xcb_shm_get_image(conn, root, x, y, w, h, kAllPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0));
    if (!reply) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(segment->address);
    buffer.assign(bytes, bytes + len);
    return true;
  }
  auto reply = x11_reply<xcb_get_image_reply_t>(
      conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, w, h, kAllPlanes));
  if (!reply) return false;
  const int held = xcb_get_image_data_length(reply.get());
  if (held < 0 || static_cast<std::size_t>(held) < len) return false;
  const std::uint8_t* bytes = xcb_get_image_data(reply.get());
  buffer.assign(bytes, bytes + len);
  return true;
}

void draw_cursor_pixels(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint32_t> image, std::uint32_t image_width, std::uint32_t image_height,
                        std::int64_t left, std::int64_t top) {
  if (picture.size() / 4 / std::max<std::uint32_t>(width, 1) < height) return;
  if (image.size() / std::max<std::uint32_t>(image_width, 1) < image_height) return;
  // Only the part of the image that lies on the picture is visited, so nothing wraps onto a neighbouring row.
  const std::int64_t row_from = std::max<std::int64_t>(0, -top);
  const std::int64_t row_to = std::min<std::int64_t>(image_height, std::int64_t{height} - top);
  const std::int64_t col_from = std::max<std::int64_t>(0, -left);
  const std::int64_t col_to = std::min<std::int64_t>(image_width, std::int64_t{width} - left);
  for (std::int64_t r = row_from; r < row_to; ++r) {
    for (std::int64_t c = col_from; c < col_to; ++c) {
      const std::uint32_t v = image[static_cast<std::size_t>(r * image_width + c)];
      const std::uint32_t a = 255 - (v >> 24);
      std::uint8_t* p = picture.data() + static_cast<std::size_t>(((top + r) * width + (left + c)) * 4);
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t blended = p[k] * a / 255 + ((v >> (8 * k)) & 0xFF);
        p[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, blended));
      }
    }
  }
}

void x11_draw_cursor(xcb_connection_t* conn, const MonitorRect& rect, std::vector<std::uint8_t>& buffer) {
  if (!extension_present(conn, &xcb_xfixes_id)) return;
  auto reply = x11_reply<xcb_xfixes_get_cursor_image_reply_t>(conn, xcb_xfixes_get_cursor_image(conn));
  if (!reply) return;
  const std::size_t pixels = std::size_t{reply->width} * reply->height;
  const int held = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  if (held < 0 || static_cast<std::size_t>(held) < pixels) return;
  const std::span<const std::uint32_t> image(xcb_xfixes_get_cursor_image_cursor_image(reply.get()), pixels);
  draw_cursor_pixels(buffer, rect.width, rect.height, image, reply->width, reply->height,
                     std::int64_t{reply->x} - reply->xhot - rect.x, std::int64_t{reply->y} - reply->yhot - rect.y);
}

std::pair<std::uint32_t, std::uint32_t> capture_output_size(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t max_width) {
  std::uint64_t w = width, h = height;
  if (width > max_width) {
    w = max_width;
    h = std::uint64_t{height} * max_width / width;
  }
  const auto even_at_least_2 = [](std::uint64_t v) {
    v &= ~std::uint64_t{1};
    return static_cast<std::uint32_t>(v < 3 ? 2 : v);
  };
  return {even_at_least_2(w), even_at_least_2(h)};
}

}  // namespace pontra::capture
