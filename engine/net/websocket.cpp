#include "engine/net/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/net/url.hpp"
#include "engine/util/text.hpp"

namespace pontra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});

// Three TLS 1.3 suites (OpenSSL's default set) and six TLS 1.2 suites, all forward-secret AEAD.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

Result<void> step_failed(std::string_view step, const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
    return fail(std::string(step) + ": time limit reached");
  return fail(std::string(step) + ": " + ec.message());
}

bool is_loopback_name(std::string_view host) {
  return util::equals_ascii_ci(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// The Host header of a plain connection always names its port: 443 is not the default here.
std::string plain_host_header(const HttpsUrl& url) { return host_header(url) + (url.port == 443 ? ":443" : ""); }

using PlainStream = websocket::stream<beast::tcp_stream, false>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

// Connects to the first of `endpoints` that answers, runs TLS (on a TLS stream) and the upgrade, each within the
// time limit, and then sets the connection's limits.
template <class Stream, class Endpoints, class Callback>
rt::Awaitable<Result<void>> open_stream(Stream& ws, const Endpoints& endpoints, const std::string& host,
                                        const std::string& target, const WsOptions& opt, Callback on_control) {
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(opt.io_limit);
  if (auto [ec, ep] = co_await lowest.async_connect(endpoints, kTuple); ec) co_return step_failed("connect", ec);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest.expires_after(opt.io_limit);
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple); ec)
      co_return step_failed("TLS", ec);
  }
  lowest.expires_after(opt.io_limit);
  if (auto [ec] = co_await ws.async_handshake(host, target, kTuple); ec) co_return step_failed("upgrade", ec);
  lowest.expires_never();

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = opt.io_limit;  // also bounds the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(opt.max_message);
  ws.control_callback(std::move(on_control));
  co_return Result<void>{};
}

}  // namespace

struct WssClient::Impl : std::enable_shared_from_this<Impl> {
  rt::Executor ex;
  WsOptions opt;
  ssl::context ctx{ssl::context::tls_client};
  // No permessage-deflate (false): the client never offers it, and leaving it out saves Beast a large amount of code.
  // One of the two is set: `ws` for wss://, `plain` for ws:// to this computer.
  std::optional<TlsStream> ws;
  std::optional<PlainStream> plain;
  std::optional<tcp::resolver> resolver;
  asio::steady_timer watchdog;
  beast::flat_buffer buffer;
  std::function<void()> on_control;
  bool down = false;

  Impl(const rt::Executor& e, WsOptions o) : ex(e), opt(std::move(o)), watchdog(e) {}

  Result<void> setup_tls() {
    SSL_CTX* c = ctx.native_handle();
    if (auto set = configure_client_context(c, opt.anchors); !set) return fail("TLS: " + set.error().message);
    if (SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(c, kTls13Ciphers) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1)
      return fail("TLS: " + openssl_error_text("cannot configure the context"));
    return {};
  }

  // Breaks the connection when the write it guards does not finish in time.
  void arm_watchdog() {
    watchdog.expires_after(opt.io_limit);
    watchdog.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->shutdown();
    });
  }

  void shutdown() noexcept {
    down = true;
    if (resolver) resolver->cancel();
    const auto close_socket = [](auto& stream) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
    };
    if (ws) close_socket(*ws);
    if (plain) close_socket(*plain);
  }

  bool connected() const { return (ws || plain) && !down; }

  // `f` on the stream that is set (connected() holds): both streams give the same result types.
  template <class F>
  decltype(auto) on_stream(F&& f) {
    return plain ? f(*plain) : f(*ws);
  }

  auto control_callback() {
    return [weak = weak_from_this()](websocket::frame_type, beast::string_view) {
      if (auto s = weak.lock(); s && s->on_control) s->on_control();
    };
  }
};

WssClient::WssClient(const rt::Executor& ex, WsOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(options))) {}

WssClient::~WssClient() {
  impl_->watchdog.cancel();
  impl_->shutdown();
}

rt::Awaitable<Result<void>> WssClient::connect(std::string url) {
  auto self = impl_;
  const bool tls = url.starts_with("wss://");
  if (!tls && !url.starts_with("ws://")) co_return fail("address: not a wss:// address");
  auto parsed = parse_https_url("https://" + url.substr(tls ? 6 : 5));
  if (!parsed) co_return fail("address: " + parsed.error().message);
  if (!tls) {
    if (!is_loopback_name(parsed->host)) co_return fail("address: plain ws:// only to this computer");
    if (!parsed->port_given) parsed->port = 80;
  }
  if (tls) {
    if (auto set = self->setup_tls(); !set) co_return set;
  }
  if (self->down) co_return fail("stopped");

  self->resolver.emplace(self->ex);
  self->watchdog.expires_after(self->opt.io_limit);
  self->watchdog.async_wait([weak = std::weak_ptr<Impl>(self)](const beast::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock(); s && s->resolver) s->resolver->cancel();
  });
  auto [rec, resolved] = co_await self->resolver->async_resolve(parsed->host, std::to_string(parsed->port), kTuple);
  self->watchdog.cancel();
  if (rec) co_return step_failed("resolve", rec);
  if (self->down) co_return fail("stopped");

  if (!tls) {
    // A name that resolves (also) to an outside address never takes the plain connection there.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : resolved)
      if (entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return fail("address: plain ws:// only to this computer");
    self->plain.emplace(self->ex);
    co_return co_await open_stream(*self->plain, endpoints, plain_host_header(*parsed), parsed->target, self->opt,
                                   self->control_callback());
  }

  self->ws.emplace(self->ex, self->ctx);
  if (!tls_set_peer_name(self->ws->next_layer().native_handle(), parsed->host))
    co_return fail("TLS: " + openssl_error_text("cannot set the server name"));
  co_return co_await open_stream(*self->ws, resolved, host_header(*parsed), parsed->target, self->opt,
                                 self->control_callback());
}

void WssClient::on_control_frame(std::function<void()> callback) { impl_->on_control = std::move(callback); }

rt::Awaitable<Result<WsMessage>> WssClient::read() {
  auto self = impl_;
  if (!self->connected()) co_return fail("not connected");
  self->buffer.clear();
  auto [ec, n] = co_await self->on_stream([&](auto& ws) { return ws.async_read(self->buffer, kTuple); });
  if (ec == websocket::error::closed) co_return fail("closed");
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    co_return fail("message too large");
  if (ec) co_return fail(ec.message());
  WsMessage m{self->on_stream([](auto& ws) { return ws.got_text(); }), beast::buffers_to_string(self->buffer.data())};
  self->buffer.consume(n);
  co_return m;
}

rt::Awaitable<Result<void>> WssClient::write_text(std::string text) {
  auto self = impl_;
  if (!self->connected()) co_return fail("not connected");
  self->arm_watchdog();
  auto [ec, n] = co_await self->on_stream([&](auto& ws) {
    ws.text(true);
    return ws.async_write(asio::buffer(text), kTuple);
  });
  self->watchdog.cancel();
  if (ec) co_return step_failed("write", ec);
  co_return Result<void>{};
}

rt::Awaitable<Result<void>> WssClient::close() {
  auto self = impl_;
  if (!self->connected()) co_return fail("not connected");
  const websocket::close_reason none(websocket::close_code::none);
  auto [ec] = co_await self->on_stream([&](auto& ws) { return ws.async_close(none, kTuple); });
  if (ec) co_return step_failed("close", ec);
  co_return Result<void>{};
}

void WssClient::shutdown() noexcept { impl_->shutdown(); }

}  // namespace pontra::net
