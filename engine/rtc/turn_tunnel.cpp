#include "engine/rtc/turn_tunnel.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "engine/log/log.hpp"
#include "engine/net/tls.hpp"
#include "engine/rtc/socks5.hpp"

namespace pontra::rtc {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;

namespace {

constexpr std::string_view kLog = "rtc::turn";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16 * 1024;

std::string random_hex(std::size_t bytes) {
  std::array<unsigned char, 32> raw{};
  if (bytes > raw.size() || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(kDigits[raw[i] >> 4]);
    out.push_back(kDigits[raw[i] & 0x0f]);
  }
  return out;
}

Result<void> load_anchors(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail("TURN TLS: brak pamieci");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on the "no start line" error of the end of input
  (void)count;        // no anchors is allowed: then no TLS server verifies, which fails closed
  return {};
}

}  // namespace

struct TurnTunnel::Impl {
  Config cfg;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::string username = random_hex(16);
  std::string password = random_hex(16);
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::uint16_t>, RelayProtocol> relayed;
  std::thread thread;

  const TunnelRoute* route_for(const Socks5Handshake::Target& t) const {
    for (const auto& r : cfg.routes)
      if (r.server.ip == t.host && r.server.port == t.port) return &r;
    return nullptr;
  }

  void report(const TunnelRoute& route, const std::string& why) {
    log::warn(kLog, "serwer TURN {}:{}: {}", route.server.ip, route.server.port, why);
    if (cfg.on_error) cfg.on_error(route, why);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> pump_up(tcp::socket& client, Stream& server, tcp::socket& raw) {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(server, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignore;
    client.close(ignore);
    raw.close(ignore);
  }

  template <class Stream>
  asio::awaitable<void> pump_down(tcp::socket& client, Stream& server, tcp::socket& raw, RelayProtocol protocol) {
    std::vector<std::uint8_t> buf(kChunk);
    TurnAllocationWatch watch;
    for (;;) {
      auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      if (!watch.done()) {
        watch.feed(std::span<const std::uint8_t>(buf.data(), n));
        // Recorded before the agent reads the response, so its relayed candidate always finds the entry.
        if (watch.relayed()) {
          std::lock_guard lock(mu);
          relayed[{watch.relayed()->ip, watch.relayed()->port}] = protocol;
        }
      }
      auto [wec, wn] = co_await asio::async_write(client, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignore;
    client.close(ignore);
    raw.close(ignore);
  }

  asio::awaitable<void> serve(tcp::socket client) {
    tcp::socket server(io);
    // One limit for the SOCKS exchange, the connection to the server and the TLS handshake: closing both sockets
    // ends whichever of them is still waiting.
    asio::steady_timer limit(io);
    limit.expires_after(cfg.connect_timeout);
    bool timed_out = false;
    limit.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignore;
      client.close(ignore);
      server.close(ignore);
    });

    Socks5Handshake hs(username, password);
    std::array<std::uint8_t, 512> in{};
    Socks5Handshake::Status status = Socks5Handshake::Status::need_more;
    while (status == Socks5Handshake::Status::need_more) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(in), kTuple);
      if (ec) co_return;
      Bytes reply;
      status = hs.feed(std::span<const std::uint8_t>(in.data(), n), reply);
      if (!reply.empty()) {
        auto [wec, wn] = co_await asio::async_write(client, asio::buffer(reply), kTuple);
        if (wec) co_return;
      }
    }
    if (status != Socks5Handshake::Status::connect) co_return;
    const TunnelRoute* route = route_for(hs.target());
    if (route == nullptr) {
      // Only the configured servers: the tunnel is no general-purpose proxy.
      auto reply = Socks5Handshake::connect_reply(false);
      co_await asio::async_write(client, asio::buffer(reply), kTuple);
      co_return;
    }
    boost::system::error_code aec;
    const auto addr = asio::ip::make_address(route->server.ip, aec);
    if (aec) co_return;
    auto [cec] = co_await server.async_connect(tcp::endpoint(addr, route->server.port), kTuple);
    if (cec) {
      report(*route, timed_out ? "brak polaczenia w wyznaczonym czasie" : cec.message());
      auto reply = Socks5Handshake::connect_reply(false);
      co_await asio::async_write(client, asio::buffer(reply), kTuple);
      co_return;
    }
    boost::system::error_code ignore;
    server.set_option(tcp::no_delay(true), ignore);
    client.set_option(tcp::no_delay(true), ignore);

    if (!route->tls) {
      limit.cancel();
      if (!co_await confirm(client, server, hs.leftover())) co_return;
      co_await (pump_up(client, server, server) && pump_down(client, server, server, RelayProtocol::tcp));
      co_return;
    }

    asio::ssl::stream<tcp::socket&> stream(server, tls);
    SSL* ssl = stream.native_handle();
    stream.set_verify_mode(asio::ssl::verify_peer);
    // The name check is OpenSSL's own: an address literal against the IP subjectAltNames, a name against the DNS
    // ones; without a name to check the connection is refused.
    if (!net::tls_set_peer_name(ssl, route->server_name)) {
      report(*route, route->server_name.empty() ? "TLS: brak nazwy serwera do sprawdzenia certyfikatu"
                                                : "TLS: nie mozna ustawic nazwy serwera do sprawdzenia certyfikatu");
      auto reply = Socks5Handshake::connect_reply(false);
      co_await asio::async_write(client, asio::buffer(reply), kTuple);
      co_return;
    }
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      const long verify = SSL_get_verify_result(ssl);
      std::string why = timed_out ? std::string("brak uzgodnienia TLS w wyznaczonym czasie")
                        : verify != X509_V_OK
                            ? std::string("certyfikat odrzucony: ") + X509_verify_cert_error_string(verify)
                            : "TLS: " + hec.message();
      report(*route, why);
      auto reply = Socks5Handshake::connect_reply(false);
      co_await asio::async_write(client, asio::buffer(reply), kTuple);
      co_return;
    }
    limit.cancel();
    if (!co_await confirm(client, stream, hs.leftover())) co_return;
    co_await (pump_up(client, stream, server) && pump_down(client, stream, server, RelayProtocol::tls));
  }

  template <class Stream>
  asio::awaitable<bool> confirm(tcp::socket& client, Stream& server, const Bytes& leftover) {
    auto reply = Socks5Handshake::connect_reply(true);
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(reply), kTuple);
    if (ec) co_return false;
    if (!leftover.empty()) {
      auto [wec, wn] = co_await asio::async_write(server, asio::buffer(leftover), kTuple);
      if (wec) co_return false;
    }
    co_return true;
  }
};

Result<std::unique_ptr<TurnTunnel>> TurnTunnel::start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  if (impl->username.empty() || impl->password.empty()) return fail("TURN: brak losowosci");
  SSL_CTX* ctx = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (auto r = load_anchors(ctx, impl->cfg.trust_anchors_pem); !r) return fail(r.error());
  boost::system::error_code ec;
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(local.protocol(), ec);
  if (!ec) impl->acceptor.bind(local, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("TURN: nie udalo sie otworzyc tunelu: " + ec.message(), ec.value());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail("TURN: " + ec.message(), ec.value());
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<TurnTunnel>(new TurnTunnel(std::move(impl)));
}

TurnTunnel::TurnTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TurnTunnel::~TurnTunnel() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The io_context's destructor destroys the suspended sessions with their sockets.
}

std::uint16_t TurnTunnel::port() const { return impl_->port; }
const std::string& TurnTunnel::username() const { return impl_->username; }
const std::string& TurnTunnel::password() const { return impl_->password; }

std::optional<RelayProtocol> TurnTunnel::relay_protocol_of(const TransportAddress& relayed) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->relayed.find({relayed.ip, relayed.port});
  if (it == impl_->relayed.end()) return std::nullopt;
  return it->second;
}

}  // namespace pontra::rtc
