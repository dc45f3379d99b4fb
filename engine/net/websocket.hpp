#pragma once

// A WebSocket client over TLS ("wss://" addresses) for the runtime's coroutines. Beast stays in websocket.cpp;
// users see only this interface.
//
// A plain "ws://" address is opened only towards this computer: its host must be "localhost", "127.0.0.1" or
// "::1" (any ASCII case), and only the loopback addresses a name resolves to are tried. Every other ws:// address
// is refused before anything is resolved. Plain connections keep the same limits as the TLS ones.
//
// TLS is 1.2 or 1.3, the server certificate is checked against the given trust anchors (the built-in public roots
// by default) and the address's host name, which is also sent as the server name; no client certificate is
// offered. Every step that waits on the network has a time limit: resolving, connecting (each resolved address in
// turn, within the one limit), the TLS and WebSocket handshakes, each write and the closing handshake. Only reads
// wait without one, since the caller decides how much silence it accepts. A message above the size limit ends the
// connection.
//
// One client, one connection. All calls are made from one strand (the one given at construction); one read() and
// one write at a time may be outstanding together, and close() may run alongside a read().

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/net/tls.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"

namespace pontra::net {

struct WsOptions {
  TrustAnchors anchors;
  std::chrono::milliseconds io_limit{30'000};
  std::size_t max_message = 4 * 1024 * 1024;
};

struct WsMessage {
  bool text = true;
  std::string data;
};

class WssClient {
 public:
  WssClient(const rt::Executor& ex, WsOptions options);
  ~WssClient();
  WssClient(const WssClient&) = delete;
  WssClient& operator=(const WssClient&) = delete;

  // Resolves, connects, runs TLS (wss:// only) and the plain upgrade of the address (no extra headers). The error
  // text says which step failed and why; it never repeats the address.
  rt::Awaitable<Result<void>> connect(std::string url);

  // Called inside read() for every ping, pong and close frame that arrives.
  void on_control_frame(std::function<void()> callback);

  // The next data message. Fails when the peer closed (message "closed"), the connection broke, the message was
  // over the limit ("message too large") or shutdown() was called.
  rt::Awaitable<Result<WsMessage>> read();

  // Writes one text message; a write that does not finish within the limit breaks the connection.
  rt::Awaitable<Result<void>> write_text(std::string text);

  // Writes a close frame without code or reason and waits, within the limit, for the peer's answer.
  rt::Awaitable<Result<void>> close();

  // Drops the connection at once; outstanding operations fail.
  void shutdown() noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pontra::net
