// Every client reaches a server that listens on 127.0.0.1 only when "localhost" resolves to ::1 first, as it does
// with Debian's standard hosts file: the first address is refused and the next one taken, within the connect limit.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "engine/net/http_client.hpp"
#include "engine/net/https.hpp"
#include "engine/net/websocket.hpp"
#include "support/hosts_override.hpp"
#include "support/https_server.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"
#include "support/test_pki.hpp"

namespace pontra::net {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::SignalServer;

constexpr auto kConnectLimit = 2s;

std::string on_localhost(std::string_view scheme, std::uint16_t port, std::string_view path) {
  return std::string(scheme) + "://localhost:" + std::to_string(port) + std::string(path);
}

std::string http_api(const SignalServer& server, bool tls) {
  HttpClientOptions o;
  o.anchors.pem = server.ca_pem();
  o.connect_timeout = kConnectLimit;
  o.deadline = 10s;
  const std::uint16_t port = tls ? server.wss_port() : server.ws_port();
  auto r = http_request(HttpRequest{"GET", on_localhost(tls ? "https" : "http", port, "/api/x"), {}, ""}, o);
  if (!r) return r.error().message;
  return r->status == 0 ? "no status" : "";
}

std::string https_download(const HttpsServer& server, const test::TestPki& pki) {
  HttpsOptions o;
  o.anchors.pem = pki.ca_pem;
  o.connect_timeout = kConnectLimit;
  o.deadline = 10s;
  auto r = https_get(on_localhost("https", server.port(), "/file"), o);
  if (!r) return r.error().message;
  return r->status == 200 ? "" : "status " + std::to_string(r->status);
}

std::string websocket(const SignalServer& server, bool tls) {
  boost::asio::io_context io;
  WsOptions o;
  o.anchors.pem = server.ca_pem();
  o.io_limit = kConnectLimit;
  WssClient client(rt::Executor(io.get_executor()), o);
  std::string failure = "not run";
  auto talk = [&]() -> rt::Awaitable<void> {
    std::string url = tls ? on_localhost("wss", server.wss_port(), "/") : on_localhost("ws", server.ws_port(), "/");
    if (auto c = co_await client.connect(std::move(url)); !c) {
      failure = c.error().message;
      co_return;
    }
    if (auto w = co_await client.write_text(R"({"t":"ping"})"); !w) {
      failure = w.error().message;
      co_return;
    }
    auto answer = co_await client.read();
    failure = !answer ? answer.error().message : answer->data == R"({"t":"pong"})" ? "" : answer->data;
  };
  boost::asio::co_spawn(io, talk(), boost::asio::detached);
  io.run_for(10s);
  return failure;
}

// The servers start inside the child, which must begin with a single thread.
TEST(AddressOrder, ClientsTakeTheNextAddressWhenTheFirstIsRefused) {
  auto run = test::run_with_hosts(test::kStandardLoopbackHosts, []() -> std::string {
    const test::TestPki pki = test::TestPki::create({"127.0.0.1"}, {"localhost"});
    test::SignalServerOptions only_v4;
    only_v4.ipv6_loopback = false;
    SignalServer server(only_v4);
    HttpsServer download(
        pki,
        [](const HttpsServer::Request&) {
          return HttpsServer::Reply{HttpsServer::response("HTTP/1.1 200 OK", "data")};
        },
        false);
    const std::pair<const char*, std::function<std::string()>> clients[] = {
        {"HTTP API over http", [&] { return http_api(server, false); }},
        {"HTTP API over https", [&] { return http_api(server, true); }},
        {"HTTPS download", [&] { return https_download(download, pki); }},
        {"WebSocket", [&] { return websocket(server, true); }},
        {"plain WebSocket", [&] { return websocket(server, false); }},
    };
    std::string failures;
    for (const auto& [name, client] : clients)
      if (std::string failure = client(); !failure.empty()) failures += std::string(name) + ": " + failure + "\n";
    if (server.api().requests().size() != 2) failures += "the API server did not see both requests\n";
    if (download.requests().size() != 1) failures += "the download server did not see the request\n";
    return failures;
  });
  if (!run.ran) GTEST_SKIP() << run.failure;
  EXPECT_EQ(run.failure, "");
}

// Servers the tests reach as "localhost" listen on both loopback addresses, whichever a client tries first.
TEST(AddressOrder, TestServersListenOnBothLoopbackAddresses) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  const bool have_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (probe >= 0) ::close(probe);
  if (!have_v6) GTEST_SKIP() << "no ::1 here";

  const test::TestPki pki = test::TestPki::create({"127.0.0.1"}, {"localhost"});
  SignalServer server;
  HttpsServer download(pki, [](const HttpsServer::Request&) { return HttpsServer::Reply{}; });
  for (const std::uint16_t port : {server.ws_port(), server.wss_port(), download.port()}) {
    for (const char* address : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(std::string(address) + " port " + std::to_string(port));
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::make_address(address), port}, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
  }
}

}  // namespace
}  // namespace pontra::net
