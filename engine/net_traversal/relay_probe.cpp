#include "engine/net_traversal/relay_probe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto/primitives.hpp"
#include "engine/net_traversal/candidates.hpp"
#include "engine/rt/async.hpp"

namespace pontra::net_traversal {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});
constexpr std::array<std::uint8_t, 4> kCookie{0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kReceiveBuffer = 576;
using TxId = std::array<std::uint8_t, 12>;

struct Sent {
  TxId id;
  rt::TimePoint at;
};

std::optional<TxId> fresh_txid() {
  auto bytes = crypto::random_bytes(12);
  if (!bytes || bytes->size() != 12) return std::nullopt;
  TxId id;
  std::memcpy(id.data(), bytes->data(), 12);
  return id;
}

// The index in `sent` of the request a datagram answers, or none when it is no Binding Success Response to one.
std::optional<std::size_t> answered(std::span<const std::uint8_t> d, const std::vector<Sent>& sent) {
  if (d.size() < 20 || d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
  if (!std::equal(kCookie.begin(), kCookie.end(), d.begin() + 4)) return std::nullopt;
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (std::equal(sent[i].id.begin(), sent[i].id.end(), d.begin() + 8)) return i;
  return std::nullopt;
}

std::uint32_t whole_ms(rt::Duration span) {
  if (span < rt::Duration::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// Splits "host:port" and "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  if (text.starts_with('[')) {
    const auto end = text.find("]:");
    if (end == std::string::npos) return std::nullopt;
    return std::pair{text.substr(1, end - 1), text.substr(end + 2)};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

rt::Awaitable<RelayPing> probe(std::string id, std::string host_port) {
  using namespace asio::experimental::awaitable_operators;
  RelayPing ping{std::move(id), std::nullopt};
  const auto ex = co_await asio::this_coro::executor;
  const rt::TimePoint deadline = rt::SteadyClock::now() + kProbeBudget;
  const rt::Duration per_request = kProbeBudget / kProbeRequests;

  asio::steady_timer timer(ex, deadline);
  auto opened = co_await (relay_probe_socket(std::move(host_port)) || timer.async_wait(kTuple));
  if (opened.index() == 1 || !std::get<0>(opened)) co_return ping;
  udp::socket socket = std::move(*std::get<0>(opened));

  std::vector<Sent> sent;
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  for (int tries = 0; tries < kProbeRequests;) {
    ++tries;
    const auto txid = fresh_txid();
    const rt::TimePoint at = rt::SteadyClock::now();
    if (!txid || at >= deadline) break;
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00};
    std::copy(kCookie.begin(), kCookie.end(), request.begin() + 4);
    std::copy(txid->begin(), txid->end(), request.begin() + 8);
    auto [send_ec, n] = co_await socket.async_send(asio::buffer(request), kTuple);
    if (send_ec) break;
    sent.push_back({*txid, at});
    timer.expires_at(std::min(at + per_request, deadline));
    for (;;) {
      auto got = co_await (socket.async_receive(asio::buffer(buffer), kTuple) || timer.async_wait(kTuple));
      if (got.index() == 1) break;
      auto [ec, size] = std::get<0>(got);
      if (ec) break;
      const auto which = answered(std::span(buffer.data(), size), sent);
      if (!which) continue;
      const std::uint32_t rtt = whole_ms(rt::SteadyClock::now() - sent[*which].at);
      ping.rtt_ms = ping.rtt_ms ? std::min(*ping.rtt_ms, rtt) : rtt;
      if (*which + 1 == sent.size()) break;
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return ping;
}

}  // namespace

rt::Awaitable<Result<udp::socket>> relay_probe_socket(std::string host_port) {
  const auto ex = co_await asio::this_coro::executor;
  const auto parts = split_host_port(host_port);
  if (!parts) co_return fail("no port in " + host_port);
  udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(parts->first, parts->second, kTuple);
  if (ec) co_return fail(ec.message(), ec.value());
  std::optional<udp::endpoint> target;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  }
  if (!target && !results.empty()) target = results.begin()->endpoint();
  if (!target) co_return fail("no address for " + host_port);
  udp::socket socket(ex);
  boost::system::error_code err;
  socket.open(target->protocol(), err);
  if (!err) socket.bind(udp::endpoint(target->protocol(), 0), err);
  if (!err) socket.connect(*target, err);
  if (err) co_return fail(err.message(), err.value());
  co_return std::move(socket);
}

rt::Awaitable<RelayPing> stun_ping(std::string id, std::optional<std::string> host_port) {
  if (!host_port) co_return RelayPing{std::move(id), std::nullopt};
  co_return co_await probe(std::move(id), std::move(*host_port));
}

std::vector<RelayPingTask> spawn_relay_pings(const rt::Executor& ex, const std::vector<signal::RelayInfo>& relays) {
  std::vector<RelayPingTask> out;
  out.reserve(relays.size());
  for (const auto& relay : relays) {
    auto slot = std::make_shared<std::optional<RelayPing>>();
    auto body = [](std::string id, std::optional<std::string> host,
                   std::shared_ptr<std::optional<RelayPing>> into) -> rt::Awaitable<void> {
      *into = co_await stun_ping(std::move(id), std::move(host));
    };
    rt::Task task = rt::spawn(ex, body(relay.id, relay_stun_host(relay.urls), slot));
    out.push_back({std::move(task), std::move(slot)});
  }
  return out;
}

rt::Awaitable<std::optional<RelayPing>> relay_ping_result(RelayPingTask handle) {
  const Result<void> ended = co_await handle.task.join();
  if (!ended) co_return std::nullopt;
  co_return std::move(*handle.result);
}

}  // namespace pontra::net_traversal
