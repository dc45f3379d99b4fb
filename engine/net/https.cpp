#include "engine/net/https.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <exception>

#include "engine/net/http_message.hpp"
#include "engine/net/url.hpp"
#include "engine/util/text.hpp"

namespace pontra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using SteadyClock = std::chrono::steady_clock;
using Outcome = Result<HttpsResponse, HttpsError>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Outcome failure(HttpsErrorKind kind, std::string message) {
  return Unexpected<HttpsError>(HttpsError{kind, std::move(message)});
}

class Exchange {
 public:
  Exchange(HttpsUrl url, const HttpsOptions& options)
      : url_(std::move(url)), opt_(options), deadline_(SteadyClock::now() + options.deadline) {}

  asio::awaitable<void> run(ssl::context& ctx, Outcome& out) { out = co_await exchange(ctx); }

 private:
  // The smaller of a step's own limit and what is left of the overall deadline.
  SteadyClock::duration limit(std::chrono::milliseconds step) const {
    const auto left = deadline_ - SteadyClock::now();
    return left < step ? left : SteadyClock::duration(step);
  }
  bool past_deadline() const { return SteadyClock::now() >= deadline_; }

  asio::awaitable<Outcome> exchange(ssl::context& ctx) {
    auto ex = co_await asio::this_coro::executor;

    asio::ip::tcp::resolver resolver(ex);
    asio::steady_timer resolve_timer(ex);
    resolve_timer.expires_after(limit(opt_.connect_timeout));
    resolve_timer.async_wait([&resolver](beast::error_code ec) {
      if (!ec) resolver.cancel();
    });
    auto [rec, results] = co_await resolver.async_resolve(url_.host, std::to_string(url_.port), kTuple);
    resolve_timer.cancel();
    if (rec == asio::error::operation_aborted) co_return failure(HttpsErrorKind::timeout, rec.message());
    if (rec) co_return failure(HttpsErrorKind::resolve, rec.message());
    if (results.empty()) co_return failure(HttpsErrorKind::no_address, "no address");

    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    if (!tls_set_peer_name(stream.native_handle(), url_.host))
      co_return failure(HttpsErrorKind::tls_setup, openssl_error_text("cannot set the server name"));
    auto& tcp = beast::get_lowest_layer(stream);

    tcp.expires_after(limit(opt_.connect_timeout));
    auto [cec, endpoint] = co_await tcp.async_connect(results, kTuple);
    (void)endpoint;
    if (cec) co_return failure(past_deadline() ? HttpsErrorKind::timeout : HttpsErrorKind::connect, cec.message());

    tcp.expires_after(limit(opt_.read_timeout));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return failure(past_deadline() ? HttpsErrorKind::timeout : HttpsErrorKind::handshake, hec.message());

    http::request<http::empty_body> req{http::verb::get, url_.target, 11};
    req.set(http::field::host, host_header(url_));
    req.set(http::field::user_agent, opt_.user_agent);
    req.set(http::field::connection, "close");
    for (const auto& [name, value] : opt_.headers) req.insert(name, value);
    tcp.expires_after(limit(opt_.read_timeout));
    auto [wec, written] = co_await http::async_write(stream, req, kTuple);
    (void)written;
    if (wec) co_return failure(past_deadline() ? HttpsErrorKind::timeout : HttpsErrorKind::write, wec.message());

    http::response_parser<http::vector_body<std::uint8_t>> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt_.max_header_bytes, UINT32_MAX)));
    parser.body_limit(opt_.max_body_bytes);
    parser.eager(true);
    beast::flat_buffer buffer;
    const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
    std::size_t reported = 0;
    while (!parser.is_done()) {
      tcp.expires_after(limit(opt_.read_timeout));
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
      (void)n;
      if (opt_.on_body && parser.is_header_done() && parser.get().body().size() > reported) {
        reported = parser.get().body().size();
        BodyProgress p{parser.get().result_int(), reported, std::nullopt};
        if (auto declared = parser.content_length()) p.declared = *declared;
        if (!opt_.on_body(p)) co_return failure(HttpsErrorKind::refused, "the body was refused");
      }
      if (!ec) continue;
      if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow)
        co_return failure(HttpsErrorKind::too_large, ec.message());
      if (ec == http::error::bad_content_length) co_return failure(HttpsErrorKind::bad_length, ec.message());
      if (ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_return failure(HttpsErrorKind::bad_header, ec.message());
      if (ec == beast::error::timeout && past_deadline()) co_return failure(HttpsErrorKind::timeout, ec.message());
      // Any other end of the stream (closed with or without the TLS alert, reset, a read time-out) ends the
      // reading; what arrived is the caller's to judge.
      if (!parser.is_header_done()) co_return failure(HttpsErrorKind::no_header, ec.message());
      break;
    }
    beast::error_code ignored;
    tcp.socket().close(ignored);

    const bool complete = parser.is_done();
    auto msg = parser.release();
    HttpsResponse r;
    r.version = msg.version();
    r.status = msg.result_int();
    r.reason = std::string(msg.reason());
    for (const auto& field : msg) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(msg.body());
    r.complete = complete;
    co_return r;
  }

  HttpsUrl url_;
  const HttpsOptions& opt_;
  SteadyClock::time_point deadline_;
};

}  // namespace

std::string HttpsResponse::status_line() const {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  if (!reason.empty()) out += " " + reason;
  return out;
}

std::optional<std::string_view> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (util::equals_ascii_ci(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

Result<HttpsResponse, HttpsError> https_get(std::string_view url, const HttpsOptions& options) {
  auto parsed = parse_https_url(url);
  if (!parsed) return failure(HttpsErrorKind::bad_url, parsed.error().message);
  if (!is_header_value_safe(options.user_agent)) return failure(HttpsErrorKind::bad_url, "bad header value");
  for (const auto& [name, value] : options.headers)
    if (name.empty() || !is_header_value_safe(name) || name.find(':') != std::string::npos ||
        !is_header_value_safe(value))
      return failure(HttpsErrorKind::bad_url, "bad header value");

  Outcome out = failure(HttpsErrorKind::tls_setup, "not run");
  try {
    ssl::context ctx(ssl::context::tls_client);
    if (auto set = configure_client_context(ctx.native_handle(), options.anchors); !set)
      return failure(HttpsErrorKind::tls_setup, set.error().message);

    asio::io_context io(1);
    Exchange exchange(std::move(*parsed), options);
    std::exception_ptr thrown;
    asio::co_spawn(io, exchange.run(ctx, out), [&thrown](std::exception_ptr e) { thrown = e; });
    io.run();
    if (thrown) std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return failure(HttpsErrorKind::tls_setup, e.what());
  }
  return out;
}

}  // namespace pontra::net
