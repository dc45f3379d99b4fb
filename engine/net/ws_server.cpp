#include "engine/net/ws_server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <deque>
#include <optional>

#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"

namespace pontra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});

// The connection's TCP socket under Beast's WebSocket layer. Reads go straight to the socket. A write is tried at
// once on the non-blocking socket and completes in the same turn when the socket takes bytes; only a full socket
// waits for the reactor. Beast hands a message's payload over in pieces of 64 KiB; told where the payload of the
// message being written lies, the socket sends from a piece through to the payload's end in one call and reports
// the bytes sent ahead as the next pieces come. One large send costs the kernel far less than many small ones.
class MessageSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit MessageSocket(tcp::socket socket) : socket_(std::move(socket)) {
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() noexcept { return socket_; }

  // The payload of the message about to be written, which Beast sends unchanged after the frame's header; an
  // empty span once the write is over.
  void payload(std::span<const std::uint8_t> span) noexcept {
    payload_begin_ = span.data();
    payload_end_ = span.data() + span.size();
    sent_to_ = payload_begin_;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(WriteSomeOp<ConstBuffers>{*this, buffers},
                                                                            token, socket_);
  }

 private:
  // Completions in the same turn nest inside each other; past this depth one goes through the event loop. Deep
  // enough for the 190 pieces of a 3840x2160 picture, whose trips through the event loop cost it a tenth of its rate.
  static constexpr int kMaxInlineDepth = 256;
  static constexpr std::size_t kMaxIov = 64;

  template <class ConstBuffers>
  struct WriteSomeOp {
    MessageSocket& s;
    ConstBuffers buffers;

    template <class Self>
    void operator()(Self& self) {
      attempt(self);
    }
    // The socket has room again.
    template <class Self>
    void operator()(Self& self, beast::error_code ec) {
      if (ec) return self.complete(ec, 0);
      attempt(self);
    }
    // A completion sent through the event loop.
    template <class Self>
    void operator()(Self& self, beast::error_code ec, std::size_t n) {
      self.complete(ec, n);
    }

    template <class Self>
    void attempt(Self& self) {
      std::size_t n = 0;
      const beast::error_code ec = s.write_now(buffers, n);
      if (ec == asio::error::would_block) {
        s.socket_.async_wait(tcp::socket::wait_write, std::move(self));
        return;
      }
      if (s.inline_depth_ >= kMaxInlineDepth) {
        auto ex = s.socket_.get_executor();
        asio::post(ex, asio::append(std::move(self), ec, n));
        return;
      }
      ++s.inline_depth_;
      self.complete(ec, n);
      --s.inline_depth_;
    }
  };

  bool in_payload(const std::uint8_t* p, std::size_t size) const noexcept {
    return payload_begin_ != payload_end_ && p >= payload_begin_ && p + size <= payload_end_;
  }

  // One non-blocking write of the buffers, the last one carried on to the payload's end when it is a piece of it.
  template <class ConstBuffers>
  beast::error_code write_now(const ConstBuffers& buffers, std::size_t& n) {
    n = 0;
    // A piece already sent ahead is reported without a call.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      if (in_payload(p, b.size()) && p < sent_to_) {
        n = std::min<std::size_t>(b.size(), static_cast<std::size_t>(sent_to_ - p));
        return {};
      }
      break;
    }
    std::array<iovec, kMaxIov> iov{};
    std::size_t count = 0;
    std::size_t asked = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count == iov.size()) break;
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      iov[count++] = {const_cast<std::uint8_t*>(p), b.size()};
      asked += b.size();
    }
    if (count == 0) return {};
    auto& last = iov[count - 1];
    const auto* last_begin = static_cast<const std::uint8_t*>(last.iov_base);
    const std::size_t before_last = asked - last.iov_len;  // the bytes of every buffer before the last
    const bool piece = in_payload(last_begin, last.iov_len) && last_begin == sent_to_;
    if (piece) last.iov_len = static_cast<std::size_t>(payload_end_ - last_begin);
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t m = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
      return {errno, asio::error::get_system_category()};
    }
    const auto sent = static_cast<std::size_t>(m);
    if (piece && sent > before_last) sent_to_ = last_begin + (sent - before_last);
    n = std::min(sent, asked);
    return {};
  }

  tcp::socket socket_;
  const std::uint8_t* payload_begin_ = nullptr;
  const std::uint8_t* payload_end_ = nullptr;
  const std::uint8_t* sent_to_ = nullptr;  // the payload's bytes up to here are in the socket
  int inline_depth_ = 0;
};

// What Beast's WebSocket layer needs of its lowest layer: the closing handshake's end and a hard close.
template <class Handler>
void async_teardown(beast::role_type role, MessageSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}
void beast_close_socket(MessageSocket& s) {
  beast::error_code ignored;
  s.socket().close(ignored);
}

// No permessage-deflate (false): nothing here needs it, and leaving it out saves Beast a large amount of code.
using Stream = websocket::stream<MessageSocket, false>;

constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";

std::string_view path_of(std::string_view target) {
  const auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  return target.empty() ? std::string_view("/") : target;
}

Result<void> io_failed(std::string_view step, const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
    return fail(std::string(step) + ": time limit reached");
  return fail(std::string(step) + ": " + ec.message());
}

}  // namespace

struct WsListener::Impl {
  explicit Impl(const rt::Executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

struct WsSocket::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

namespace {

// One accept_upgraded: its handshakes run on strands of the caller's strand, so nothing here is touched at once.
struct UpgradeRace {
  UpgradeRace(const rt::Executor& ex, rt::TimePoint deadline) : wake(ex, deadline) {}
  asio::steady_timer wake;  // expires at the deadline; cancelled when a handshake has won
  std::shared_ptr<WsConnection> winner;
  bool over = false;
};

rt::Awaitable<void> race_upgrade(WsSocket socket, std::shared_ptr<UpgradeRace> race,
                                 std::function<bool(std::string_view)> path_ok, WsServerOptions options) {
  // The caller's predicate may be gone once the race is over.
  auto checked = [race, path_ok = std::move(path_ok)](std::string_view path) { return !race->over && path_ok(path); };
  auto upgraded = co_await socket.upgrade(std::move(checked), std::move(options));
  if (!upgraded || race->over) co_return;  // a connection dropped here is closed
  race->over = true;
  race->winner = std::move(*upgraded);
  race->wake.cancel();
}

}  // namespace

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(tcp::socket s, WsServerOptions o) : ws(std::move(s)), watchdog(ws.get_executor()), opt(std::move(o)) {}
  Stream ws;
  asio::steady_timer watchdog;
  beast::flat_buffer buffer;
  WsServerOptions opt;
  bool down = false;

  void arm_watchdog(std::chrono::milliseconds limit) {
    watchdog.expires_after(limit);
    watchdog.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->shutdown();
    });
  }

  void shutdown() noexcept {
    down = true;
    beast::error_code ignored;
    auto& s = ws.next_layer().socket();
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  rt::Awaitable<Result<void>> write_buffer(asio::const_buffer data, bool text) {
    auto self = shared_from_this();
    if (down) co_return fail("not connected");
    ws.text(text);
    arm_watchdog(opt.write_limit);
    // Forgotten however the write ends, a destroyed coroutine included.
    struct Payload {
      MessageSocket& socket;
      ~Payload() { socket.payload({}); }
    } payload{ws.next_layer()};
    payload.socket.payload({static_cast<const std::uint8_t*>(data.data()), data.size()});
    auto [ec, n] = co_await ws.async_write(data, kTuple);
    watchdog.cancel();
    if (ec) co_return io_failed("write", ec);
    co_return Result<void>{};
  }
};

Result<std::unique_ptr<WsListener>> WsListener::bind_loopback(const rt::Executor& ex) {
  auto impl = std::make_unique<Impl>(ex);
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message(), ec.value());
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message(), ec.value());
  impl->port = local.port();
  return std::unique_ptr<WsListener>(new WsListener(std::move(impl)));
}

WsListener::WsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsListener::~WsListener() { close(); }

std::uint16_t WsListener::port() const { return impl_->port; }

rt::Awaitable<Result<WsSocket>> WsListener::accept(rt::TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!impl_->acceptor.is_open()) co_return fail("closed");
  if (rt::SteadyClock::now() >= deadline) co_return fail("deadline");
  // The socket is made on the caller's executor, so its handshake and messages run on the caller's strand.
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto which = co_await (impl_->acceptor.async_accept(ex, kTuple) || timer.async_wait(kTuple));
  if (which.index() == 1) co_return fail("deadline");
  auto [ec, socket] = std::move(std::get<0>(which));
  if (ec) co_return fail(ec.message(), ec.value());
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return WsSocket(std::make_unique<WsSocket::Impl>(std::move(socket)));
}

rt::Awaitable<Result<std::shared_ptr<WsConnection>>> WsListener::accept_upgraded(
    rt::TimePoint deadline, std::function<bool(std::string_view path)> path_ok, WsServerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  if (!impl_->acceptor.is_open()) co_return fail("closed");
  const auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<UpgradeRace>(ex, deadline);
  // Ends the handshakes still running however this returns, a cancelled wait included.
  struct Pending {
    std::shared_ptr<UpgradeRace> race;
    std::deque<rt::Task> tasks;
    ~Pending() {
      race->over = true;
      for (const auto& t : tasks) t.cancel();
    }
  } pending{race, {}};
  for (;;) {
    if (race->winner) co_return std::move(race->winner);
    if (rt::SteadyClock::now() >= deadline) co_return fail("deadline");
    auto which = co_await (impl_->acceptor.async_accept(ex, kTuple) || race->wake.async_wait(kTuple));
    if (which.index() == 1) continue;  // the deadline, or a handshake has won
    auto [ec, socket] = std::move(std::get<0>(which));
    if (ec) co_return fail(ec.message(), ec.value());
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::erase_if(pending.tasks, [](const rt::Task& t) { return t.done(); });
    if (pending.tasks.size() >= kMaxPendingUpgrades) {
      pending.tasks.front().cancel();
      pending.tasks.pop_front();
    }
    WsSocket accepted(std::make_unique<WsSocket::Impl>(std::move(socket)));
    pending.tasks.push_back(rt::spawn(ex, race_upgrade(std::move(accepted), race, path_ok, options)));
  }
}

void WsListener::close() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

WsSocket::WsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsSocket::~WsSocket() = default;
WsSocket::WsSocket(WsSocket&&) noexcept = default;
WsSocket& WsSocket::operator=(WsSocket&&) noexcept = default;

rt::Awaitable<Result<std::shared_ptr<WsConnection>>> WsSocket::upgrade(
    std::function<bool(std::string_view path)> path_ok, WsServerOptions options) {
  if (!impl_) co_return fail("no socket");
  auto conn = std::make_shared<WsConnection::Impl>(std::move(impl_->socket), std::move(options));
  impl_.reset();
  auto& ws = conn->ws;
  auto& socket = ws.next_layer().socket();
  const auto limit = conn->opt.handshake_limit;
  const auto started = std::chrono::steady_clock::now();

  // Past the limit the watchdog drops the socket, which ends the read or the refusal's write.
  conn->arm_watchdog(limit);
  http::request<http::empty_body> req;
  auto [rec, n] = co_await http::async_read(socket, conn->buffer, req, kTuple);
  if (rec) {
    conn->shutdown();
    co_return fail(io_failed("upgrade request", rec).error());
  }
  if (!websocket::is_upgrade(req)) {
    conn->shutdown();
    co_return fail("upgrade request: not a WebSocket upgrade");
  }
  if (!path_ok(path_of(std::string_view(req.target().data(), req.target().size())))) {
    co_await asio::async_write(socket, asio::buffer(kForbidden.data(), kForbidden.size()), kTuple);
    conn->shutdown();
    co_return fail("upgrade request: path refused");
  }
  conn->watchdog.cancel();

  // From here Beast's own limits apply: what is left of the handshake limit for the answer, and the same limit
  // for a closing handshake later; reads themselves wait without one.
  websocket::stream_base::timeout limits{};
  const auto left =
      limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  limits.handshake_timeout = left > std::chrono::milliseconds(0) ? left : std::chrono::milliseconds(1);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(conn->opt.max_message);
  ws.auto_fragment(false);
  if (auto [aec] = co_await ws.async_accept(req, kTuple); aec) {
    conn->shutdown();
    co_return fail(io_failed("upgrade", aec).error());
  }
  limits.handshake_timeout = limit;
  ws.set_option(limits);
  conn->buffer.clear();
  co_return std::make_shared<WsConnection>(std::move(conn));
}

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() {
  impl_->watchdog.cancel();
  impl_->shutdown();
}

rt::Awaitable<Result<WsMessage>> WsConnection::read() {
  auto self = impl_;
  if (self->down) co_return fail("not connected");
  self->buffer.clear();
  auto [ec, n] = co_await self->ws.async_read(self->buffer, kTuple);
  if (ec == websocket::error::closed) co_return fail("closed");
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    co_return fail("message too large");
  if (ec) co_return fail(ec.message());
  WsMessage m{self->ws.got_text(), beast::buffers_to_string(self->buffer.data())};
  self->buffer.consume(n);
  co_return m;
}

rt::Awaitable<Result<void>> WsConnection::write(WsMessage message) {
  auto self = impl_;
  if (!message.text && self->opt.on_binary_write)
    self->opt.on_binary_write(reinterpret_cast<const std::uint8_t*>(message.data.data()));
  co_return co_await self->write_buffer(asio::buffer(message.data), message.text);
}

rt::Awaitable<Result<void>> WsConnection::write_binary(std::span<const std::uint8_t> data) {
  auto self = impl_;
  if (self->opt.on_binary_write) self->opt.on_binary_write(data.data());
  co_return co_await self->write_buffer(asio::buffer(data.data(), data.size()), false);
}

void WsConnection::shutdown() noexcept { impl_->shutdown(); }

}  // namespace pontra::net
