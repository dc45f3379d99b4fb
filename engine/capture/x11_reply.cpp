#include "engine/capture/x11_reply.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>

namespace pontra::capture {
namespace {

// Another thread may read the shared connection's socket and store our reply without this one seeing the
// descriptor become readable, so the wait looks again at least this often.
constexpr std::chrono::milliseconds kRecheck{10};

}  // namespace

void* x11_wait_reply(xcb_connection_t* conn, unsigned int sequence, std::chrono::steady_clock::time_point deadline) {
  if (xcb_flush(conn) <= 0) return nullptr;
  const int fd = xcb_get_file_descriptor(conn);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what the socket holds without blocking and reports whether the answer is among it.
    if (xcb_poll_for_reply(conn, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    if (xcb_connection_has_error(conn) != 0) return nullptr;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      xcb_discard_reply(conn, sequence);
      return nullptr;
    }
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, kRecheck);
    pollfd p{fd, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return nullptr;
  }
}

bool x11_request_ok(xcb_connection_t* conn, unsigned int sequence, std::chrono::steady_clock::time_point deadline) {
  // Once the answer to a later request is in, the server has handled this one and its error, if any, has been
  // read, so the check below no longer blocks.
  const xcb_get_input_focus_cookie_t later = xcb_get_input_focus(conn);
  X11Reply<xcb_get_input_focus_reply_t> focus = x11_reply<xcb_get_input_focus_reply_t>(conn, later, deadline);
  if (!focus) {
    xcb_discard_reply(conn, sequence);
    return false;
  }
  xcb_generic_error_t* error = xcb_request_check(conn, xcb_void_cookie_t{sequence});
  const bool ok = error == nullptr;
  std::free(error);
  return ok;
}

}  // namespace pontra::capture
