#pragma once

// Replies of X11 requests with a time limit. The protocol client's own reply calls wait for ever when the server
// stops answering; these give up at a deadline, so no X11 query can hang its caller.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

typedef struct xcb_connection_t xcb_connection_t;

namespace pontra::capture {

// How long one exchange with the X server may take before it counts as failed.
inline constexpr std::chrono::milliseconds kX11ReplyLimit{2000};

struct FreeX11Reply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using X11Reply = std::unique_ptr<T, FreeX11Reply>;

// Flushes, then waits for the reply to request `sequence` until `deadline`. Null for an error reply, a broken
// connection or a missed deadline; a reply that comes after the deadline is thrown away by the client.
void* x11_wait_reply(xcb_connection_t* conn, unsigned int sequence, std::chrono::steady_clock::time_point deadline);

template <class T, class Cookie>
X11Reply<T> x11_reply(xcb_connection_t* conn, Cookie cookie, std::chrono::steady_clock::time_point deadline) {
  return X11Reply<T>(static_cast<T*>(x11_wait_reply(conn, cookie.sequence, deadline)));
}
template <class T, class Cookie>
X11Reply<T> x11_reply(xcb_connection_t* conn, Cookie cookie) {
  return x11_reply<T>(conn, cookie, std::chrono::steady_clock::now() + kX11ReplyLimit);
}

// Whether a request sent without a reply (a "checked" one) succeeded: a round trip within the limit and no error
// for it.
bool x11_request_ok(xcb_connection_t* conn, unsigned int sequence, std::chrono::steady_clock::time_point deadline);

}  // namespace pontra::capture
