#include "engine/net/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "engine/rt/async.hpp"

namespace pontra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});

// No permessage-deflate (false): nothing here needs it, and leaving it out saves Beast a large amount of code.
using Stream = websocket::stream<beast::tcp_stream, false>;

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

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(tcp::socket s, WsServerOptions o) : ws(std::move(s)), watchdog(ws.get_executor()), opt(std::move(o)) {}
  Stream ws;
  asio::steady_timer watchdog;
  beast::flat_buffer buffer;
  WsServerOptions opt;
  bool down = false;

  void arm_watchdog() {
    watchdog.expires_after(opt.write_limit);
    watchdog.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->shutdown();
    });
  }

  void shutdown() noexcept {
    down = true;
    beast::error_code ignored;
    auto& s = beast::get_lowest_layer(ws).socket();
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  rt::Awaitable<Result<void>> write_buffer(asio::const_buffer data, bool text) {
    auto self = shared_from_this();
    if (down) co_return fail("not connected");
    ws.text(text);
    arm_watchdog();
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
  auto& lowest = beast::get_lowest_layer(ws);
  const auto limit = conn->opt.handshake_limit;
  const auto started = std::chrono::steady_clock::now();

  lowest.expires_after(limit);
  http::request<http::empty_body> req;
  auto [rec, n] = co_await http::async_read(lowest, conn->buffer, req, kTuple);
  if (rec) {
    conn->shutdown();
    co_return fail(io_failed("upgrade request", rec).error());
  }
  if (!websocket::is_upgrade(req)) {
    conn->shutdown();
    co_return fail("upgrade request: not a WebSocket upgrade");
  }
  if (!path_ok(path_of(std::string_view(req.target().data(), req.target().size())))) {
    co_await asio::async_write(lowest, asio::buffer(kForbidden.data(), kForbidden.size()), kTuple);
    conn->shutdown();
    co_return fail("upgrade request: path refused");
  }

  // From here Beast's own limits apply: what is left of the handshake limit for the answer, and the same limit
  // for a closing handshake later; reads themselves wait without one.
  lowest.expires_never();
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
