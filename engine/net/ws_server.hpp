#pragma once

// A plain ws:// server side on the loopback interface for the runtime's coroutines. Beast stays in ws_server.cpp.
//
//   auto listener = net::WsListener::bind_loopback(ex);          // 127.0.0.1, a port the system picks
//   auto socket = co_await (*listener)->accept(deadline);         // one TCP connection, TCP_NODELAY set
//   auto ws = co_await socket->upgrade(path_ok, options);         // the opening handshake, bounded in time
//   auto ws = co_await (*listener)->accept_upgraded(deadline, path_ok, options);  // both, many sockets at once
//
// The handshake reads the upgrade request within the handshake limit, hands its path (the target before any "?",
// "/" when empty) to the caller's predicate and answers a refused path with a bare "403 Forbidden": no header, no
// body. Pings are answered with pongs and a close with a close while a read is outstanding. A message above the
// size limit ends the connection.
//
// A connection is used from one strand: one read and one write may be outstanding together. Each message goes out
// as one frame in one gather write, straight from the caller's buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/websocket.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"

namespace pontra::net {

struct WsServerOptions {
  std::chrono::milliseconds handshake_limit{5'000};
  // A write that does not finish within this limit breaks the connection.
  std::chrono::milliseconds write_limit{30'000};
  std::size_t max_message = 4 * 1024 * 1024;
  // Sees the address of every binary payload as it is handed to the socket; lets a benchmark prove a buffer
  // reached the write without another copy.
  std::function<void(const std::uint8_t*)> on_binary_write;
};

class WsConnection;

// An accepted TCP connection before its upgrade.
class WsSocket {
 public:
  ~WsSocket();
  WsSocket(WsSocket&&) noexcept;
  WsSocket& operator=(WsSocket&&) noexcept;

  // The server's opening handshake. Fails on a malformed or non-upgrade request, a refused path (after the 403),
  // a socket error or the handshake limit; the socket is closed then.
  rt::Awaitable<Result<std::shared_ptr<WsConnection>>> upgrade(std::function<bool(std::string_view path)> path_ok,
                                                               WsServerOptions options);

  struct Impl;

 private:
  friend class WsListener;
  explicit WsSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WsListener {
 public:
  // Listens on 127.0.0.1 with a port the system picks.
  static Result<std::unique_ptr<WsListener>> bind_loopback(const rt::Executor& ex);
  ~WsListener();
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;

  std::uint16_t port() const;
  // The next connection, waiting at most until `deadline`; fails with "deadline" past it, or with the accept error.
  rt::Awaitable<Result<WsSocket>> accept(rt::TimePoint deadline);
  // Accepts connections until `deadline` and runs their opening handshakes (as WsSocket::upgrade) side by side:
  // the first connection whose upgrade succeeds is the answer, and every other socket is closed then. A socket
  // whose upgrade fails (a refused path, a malformed request, none within the handshake limit) ends only its own
  // handshake, so none can hold up or end the wait for the right one. At most `kMaxPendingUpgrades` handshakes run
  // at once; a socket accepted beyond that drops the oldest. `path_ok` is not called once this has returned.
  // Fails with "deadline" past `deadline`, or with the accept error.
  static constexpr std::size_t kMaxPendingUpgrades = 16;
  rt::Awaitable<Result<std::shared_ptr<WsConnection>>> accept_upgraded(
      rt::TimePoint deadline, std::function<bool(std::string_view path)> path_ok, WsServerOptions options);
  // Stops listening: later connection attempts are refused by the system.
  void close();

  struct Impl;

 private:
  explicit WsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WsConnection {
 public:
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The next data message, text or binary. Fails with "closed" after the peer's close, with "message too large"
  // above the limit, or with the socket's error.
  rt::Awaitable<Result<WsMessage>> read();
  rt::Awaitable<Result<void>> write(WsMessage message);
  // Written straight from the caller's buffer, which must stay unchanged until the write is done.
  rt::Awaitable<Result<void>> write_binary(std::span<const std::uint8_t> data);
  // Drops the connection at once; outstanding operations fail.
  void shutdown() noexcept;

  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pontra::net
