#include "engine/net/http_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <exception>
#include <optional>
#include <sstream>
#include <system_error>

#include "engine/net/https.hpp"

namespace pontra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string timed_out_text() { return error_text(std::make_error_code(std::errc::timed_out)); }

// The text of a failed network step; Beast's own time-out reads as the system's.
std::string step_error_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return timed_out_text();
  return ec.message();
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Result<std::string> serialize(const HttpRequest& request, const HttpTarget& target) {
  if (!is_http_token(request.method)) return fail("bad_request");
  for (const auto& [name, value] : request.headers)
    if (!is_http_token(name) || !is_header_value_safe(value)) return fail("bad_request");
  if (!is_header_value_safe(request.content_type)) return fail("bad_request");

  // Fields go out in the order inserted and with the spelling given; nothing is added by the serializer.
  http::request<http::string_body> msg;
  msg.method_string(request.method);
  msg.target(target.path);
  msg.version(11);
  msg.insert("Host", target.authority);
  for (const auto& [name, value] : request.headers) msg.insert(name, value);
  if (!request.body.empty()) msg.insert("Content-Type", request.content_type);
  msg.insert("Content-Length", std::to_string(request.body.size()));
  msg.insert("User-Agent", "Pontra");
  msg.insert("Connection", "close");
  msg.body() = request.body;
  std::ostringstream out;
  out << msg;
  return std::move(out).str();
}

class Exchange {
 public:
  Exchange(const HttpTarget& target, std::string bytes, const HttpClientOptions& options)
      : target_(target), bytes_(std::move(bytes)), opt_(options), deadline_(SteadyClock::now() + options.deadline) {}

  asio::awaitable<void> run(Result<std::string>& out) { out = co_await exchange(); }

 private:
  SteadyClock::duration limit(std::chrono::milliseconds step) const {
    const auto left = deadline_ - SteadyClock::now();
    return left < step ? left : SteadyClock::duration(step);
  }

  asio::awaitable<Result<std::string>> exchange() {
    auto ex = co_await asio::this_coro::executor;
    const std::string host = bare_host(target_.host);

    asio::ip::tcp::resolver resolver(ex);
    asio::steady_timer resolve_timer(ex);
    resolve_timer.expires_at(deadline_);
    bool resolve_expired = false;
    resolve_timer.async_wait([&resolver, &resolve_expired](boost::system::error_code ec) {
      if (ec) return;
      resolve_expired = true;
      resolver.cancel();
    });
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(target_.port), kTuple);
    resolve_timer.cancel();
    if (resolve_expired) co_return fail(timed_out_text());
    if (rec) co_return fail(rec.message(), rec.value());
    if (results.empty()) co_return fail("no_address");

    // Each address in turn (a name like localhost often gives ::1 before 127.0.0.1); the connect limit covers them
    // all and the last address's error is the one reported.
    beast::tcp_stream tcp(ex);
    tcp.expires_after(limit(opt_.connect_timeout));
    auto [cec, endpoint] = co_await tcp.async_connect(results, kTuple);
    (void)endpoint;
    if (cec) co_return fail(step_error_text(cec));

    if (!target_.tls) co_return co_await talk(tcp, tcp);

    if (!is_valid_server_name(target_.host)) co_return fail("invalid dns name");
    std::optional<ssl::context> ctx;
    try {
      ctx.emplace(ssl::context::tls_client);
    } catch (const std::exception& e) {
      co_return fail(openssl_error_text(e.what()));
    }
    if (auto set = configure_client_context(ctx->native_handle(), opt_.anchors); !set)
      co_return fail(std::move(set).error());
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *ctx);
    if (!tls_set_peer_name(stream.native_handle(), host))
      co_return fail(openssl_error_text("cannot set the server name"));
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(limit(opt_.read_timeout));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return fail(step_error_text(hec));
    co_return co_await talk(stream, lowest);
  }

  template <class Stream>
  asio::awaitable<Result<std::string>> talk(Stream& stream, beast::tcp_stream& tcp) {
    // No time-out of its own for sending, only the overall deadline.
    tcp.expires_at(deadline_);
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(bytes_), kTuple);
    (void)written;
    if (wec) co_return fail(step_error_text(wec));

    // Until the server closes, up to the limit. Any error, the read time-out or the deadline ends the reading.
    std::string answer;
    char chunk[16 * 1024];
    while (answer.size() < opt_.max_answer) {
      tcp.expires_after(limit(opt_.read_timeout));
      const std::size_t want = std::min(sizeof chunk, opt_.max_answer - answer.size());
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk, want), kTuple);
      answer.append(chunk, n);
      if (ec) break;
    }
    boost::system::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp.socket().close(ignored);
    co_return answer;
  }

  const HttpTarget& target_;
  std::string bytes_;
  const HttpClientOptions& opt_;
  SteadyClock::time_point deadline_;
};

}  // namespace

Result<std::string> http_request_bytes(const HttpRequest& request) {
  auto target = parse_http_url(request.url);
  if (!target) return fail(std::move(target).error());
  return serialize(request, *target);
}

Result<HttpReply> http_request(const HttpRequest& request, const HttpClientOptions& options) {
  auto target = parse_http_url(request.url);
  if (!target) return fail(std::move(target).error());
  auto bytes = serialize(request, *target);
  if (!bytes) return fail(std::move(bytes).error());
  if (!target->tls && !is_local_host(target->host)) return fail("http_only_localhost");

  Result<std::string> answer = fail("not run");
  try {
    asio::io_context io(1);
    Exchange exchange(*target, std::move(*bytes), options);
    std::exception_ptr thrown;
    asio::co_spawn(io, exchange.run(answer), [&thrown](std::exception_ptr e) { thrown = e; });
    io.run();
    if (thrown) std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!answer) return fail(std::move(answer).error());
  return read_http_answer(*answer);
}

}  // namespace pontra::net
