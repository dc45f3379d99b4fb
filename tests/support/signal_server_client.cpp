#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>

#include "engine/util/json.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto client_tuple = asio::as_tuple(asio::use_awaitable);

struct Url {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/";
};

Result<Url> parse_url(std::string_view url) {
  Url u;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    url.remove_prefix(6);
  } else {
    return fail("not a ws:// or wss:// URL");
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) u.target = std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fail("the URL names no port");
  u.host = std::string(authority.substr(0, colon));
  const std::string_view port = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
  if (ec != std::errc() || end != port.data() + port.size() || u.port == 0) return fail("bad port");
  return u;
}

}  // namespace

struct WsTestClient::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<error_code> do_send(std::string_view data, bool text) = 0;
  virtual asio::awaitable<error_code> do_receive(std::string& out, bool& text) = 0;
  virtual asio::awaitable<error_code> do_close() = 0;
  virtual void abort() = 0;

  asio::io_context ioc;
  unsigned status = 0;  // of the upgrade's answer

  // Runs one operation on this client's loop for at most `limit`; past it the connection is reset, so the
  // operation ends, and the client is unusable afterwards.
  error_code run(Timeout limit, asio::awaitable<error_code> op) {
    auto result = std::make_shared<std::optional<error_code>>();
    asio::co_spawn(ioc, std::move(op), [result](std::exception_ptr e, error_code ec) {
      *result = e ? make_error_code(boost::system::errc::io_error) : ec;
    });
    ioc.restart();
    ioc.run_for(limit);
    if (result->has_value()) return **result;
    abort();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    return make_error_code(boost::system::errc::timed_out);
  }
};

namespace {

template <class Next>
struct ClientImpl final : WsTestClient::Impl {
  std::unique_ptr<asio::ssl::context> ssl;  // must outlive the stream
  std::optional<websocket::stream<Next, false>> ws;  // no permessage-deflate, as in the program
  beast::flat_buffer buffer;

  asio::awaitable<error_code> do_send(std::string_view data, bool text) override {
    ws->text(text);
    auto [ec, n] = co_await ws->async_write(asio::buffer(data.data(), data.size()), client_tuple);
    co_return ec;
  }
  asio::awaitable<error_code> do_receive(std::string& out, bool& text) override {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, client_tuple);
    if (!ec) {
      out = beast::buffers_to_string(buffer.data());
      text = ws->got_text();
    }
    co_return ec;
  }
  asio::awaitable<error_code> do_close() override {
    // Beast's close reads on until the server's close frame arrives, then shuts the connection down.
    auto [ec] = co_await ws->async_close(websocket::close_code::normal, client_tuple);
    co_return ec;
  }
  void abort() override {
    if (!ws) return;
    auto& s = beast::get_lowest_layer(*ws).socket();
    error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }

  asio::awaitable<error_code> open(Url url, std::size_t max_message) {
    tcp::resolver resolver(ioc);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), client_tuple);
    if (rec) co_return rec;
    auto& lowest = beast::get_lowest_layer(*ws);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, client_tuple);
    if (cec) co_return cec;
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      SSL* native = ws->next_layer().native_handle();
      error_code address_ec;
      asio::ip::make_address(url.host, address_ec);
      if (address_ec) {
        SSL_set_tlsext_host_name(native, url.host.c_str());
        SSL_set1_host(native, url.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str());
      }
      auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, client_tuple);
      if (hec) co_return hec;
    }
    ws->read_message_max(max_message);
    websocket::response_type res;
    auto [wec] =
        co_await ws->async_handshake(res, url.host + ":" + std::to_string(url.port), url.target, client_tuple);
    status = res.result_int();
    co_return wec;
  }
};

Error error_of(std::string_view what, const error_code& ec) { return Error(std::string(what) + ": " + ec.message()); }

}  // namespace

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTestClient::~WsTestClient() {
  if (impl_) impl_->abort();
}

namespace {

Result<std::unique_ptr<WsTestClient::Impl>> open_client(std::string_view url_text, const WsTestClient::Options& options,
                                                        error_code& ec) {
  auto url = parse_url(url_text);
  if (!url) return fail(std::move(url).error());
  std::unique_ptr<WsTestClient::Impl> impl;
  if (url->tls) {
    auto c = std::make_unique<ClientImpl<beast::ssl_stream<beast::tcp_stream>>>();
    c->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    c->ssl->set_verify_mode(asio::ssl::verify_peer);
    if (options.ca_pem) {
      c->ssl->add_certificate_authority(asio::buffer(*options.ca_pem), ec);
      if (ec) return fail(error_of("trust anchors", ec));
    } else {
      c->ssl->set_default_verify_paths(ec);
    }
    c->ws.emplace(c->ioc, *c->ssl);
    ec = c->run(options.limit, c->open(*url, options.max_message));
    impl = std::move(c);
  } else {
    auto c = std::make_unique<ClientImpl<beast::tcp_stream>>();
    c->ws.emplace(c->ioc);
    ec = c->run(options.limit, c->open(*url, options.max_message));
    impl = std::move(c);
  }
  return impl;
}

}  // namespace

Result<std::unique_ptr<WsTestClient>> WsTestClient::connect(std::string_view url_text, Options options) {
  error_code ec;
  auto impl = open_client(url_text, options, ec);
  if (!impl) return fail(std::move(impl).error());
  if (ec) return fail(error_of("connect", ec));
  return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(*impl)));
}

Result<unsigned> WsTestClient::upgrade_status(std::string_view url, Options options) {
  error_code ec;
  auto impl = open_client(url, options, ec);
  if (!impl) return fail(std::move(impl).error());
  const unsigned status = (*impl)->status;
  (*impl)->abort();
  if (status == 0) return fail(error_of("upgrade", ec));
  return status;
}

Result<void> WsTestClient::send(std::string_view text, Timeout limit) {
  if (auto ec = impl_->run(limit, impl_->do_send(text, true))) return fail(error_of("send", ec));
  return {};
}

Result<void> WsTestClient::send_binary(std::string_view bytes, Timeout limit) {
  if (auto ec = impl_->run(limit, impl_->do_send(bytes, false))) return fail(error_of("send", ec));
  return {};
}

Result<ReceivedFrame> WsTestClient::receive_frame(Timeout limit) {
  ReceivedFrame f;
  if (auto ec = impl_->run(limit, impl_->do_receive(f.data, f.text))) return fail(error_of("receive", ec));
  return f;
}

Result<std::string> WsTestClient::receive(Timeout limit) {
  std::string out;
  bool text = true;
  if (auto ec = impl_->run(limit, impl_->do_receive(out, text))) return fail(error_of("receive", ec));
  if (!text) return fail("receive: a binary frame");
  return out;
}

Result<json::Value> WsTestClient::receive_json(Timeout limit) {
  auto text = receive(limit);
  if (!text) return fail(std::move(text).error());
  return json::parse(*text);
}

Result<json::Value> WsTestClient::receive_kind(std::string_view tag, Timeout limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
    if (left <= Timeout::zero()) return fail("receive: no `" + std::string(tag) + "` in time");
    auto v = receive_json(left);
    if (!v) return v;
    const json::Value* t = v->find("t");
    if (t && t->as_string() == tag) return v;
  }
}

Result<void> WsTestClient::close(Timeout limit) {
  if (auto ec = impl_->run(limit, impl_->do_close())) return fail(error_of("close", ec));
  return {};
}

}  // namespace pontra::test
