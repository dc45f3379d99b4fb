#include "support/signal_server.hpp"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/util/json.hpp"
#include "support/signal_server_api.hpp"
#include "support/signal_server_service.hpp"

namespace pontra::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a client may take for its TLS and WebSocket handshakes and for answering a close.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// The largest request head, and the largest HTTP API request, the server reads.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kMaxApiRequest = 1 << 20;
// How long the destructor waits for the connections to end before it stops the loop.
constexpr auto kStopGrace = std::chrono::seconds(5);

struct Item {
  enum Kind { text, binary, close } kind = text;
  std::string data;
  std::uint16_t code = 1000;
};

// The part of a connection the loop and the test calls share; used on the loop's thread only.
struct ConnState {
  ConnId id = 0;
  std::deque<Item> outbox;
  asio::steady_timer wake;
  bool silent = false;
  bool finished = false;
  std::function<void()> drop;

  ConnState(ConnId i, asio::io_context& ioc) : id(i), wake(ioc, asio::steady_timer::time_point::max()) {}
  void push(Item item) {
    outbox.push_back(std::move(item));
    wake.cancel();
  }
};

template <class Next>
struct Link {
  websocket::stream<Next, false> ws;  // no permessage-deflate: the service does not take it
  template <class... A>
  explicit Link(A&&... a) : ws(std::forward<A>(a)...) {}
};

struct Record {
  ConnInfo info;
  std::vector<ReceivedFrame> frames;
};

void reset_socket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

struct SignalServer::Impl {
  SignalServerOptions opt;
  TestPki pki;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor plain_acceptor{ioc};
  tcp::acceptor tls_acceptor{ioc};
  // The same ports on ::1, where this computer has it.
  tcp::acceptor plain_acceptor_v6{ioc};
  tcp::acceptor tls_acceptor_v6{ioc};
  std::uint16_t plain_port = 0;
  std::uint16_t tls_port = 0;
  std::atomic<Refuse> refuse{Refuse::none};
  std::thread thread;

  // Shared with the test threads.
  mutable std::mutex mu;
  std::condition_variable cv;
  detail::SignalService service;
  SignalApi api;
  std::map<ConnId, Record> records;
  ConnId next_id = 1;
  int running = 0;

  // The loop's thread only.
  std::map<ConnId, std::shared_ptr<ConnState>> live;

  explicit Impl(SignalServerOptions o)
      : opt(std::move(o)),
        pki(opt.pki ? *opt.pki : TestPki::create({"127.0.0.1"}, {"localhost"})),
        service(detail::SignalService::Config{
            opt.service_key ? *opt.service_key : test_service_key(), opt.service_kid, opt.turn, opt.confirm_invite_only,
            static_cast<std::uint64_t>(opt.owner_token_ttl.count()),
            static_cast<std::uint64_t>(opt.host_token_ttl.count()), opt.on_register}) {}

  std::uint64_t now() const {
    const util::Clock& clock = opt.clock ? *opt.clock : util::system_clock();
    const long long s = util::unix_seconds(clock.wall());
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }

  // Programs the tests start (the instances, their X servers and buses) must not hold the port after the server
  // has stopped: a server started again on it could not listen.
  static void keep_out_of_children(tcp::acceptor& a) {
    const int fd = a.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }

  static std::uint16_t listen(tcp::acceptor& a, std::uint16_t port) {
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    a.open(ep.protocol());
    keep_out_of_children(a);
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen();
    return a.local_endpoint().port();
  }

  static boost::system::error_code listen_v6(tcp::acceptor& a, std::uint16_t port) {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v6::loopback(), port);
    a.open(ep.protocol(), ec);
    if (!ec) keep_out_of_children(a);
    if (!ec) a.set_option(asio::ip::v6_only(true), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      a.close(ignored);
    }
    return ec;
  }

  // 127.0.0.1 and, with the same port, ::1 where it can be had: a client that names "localhost" may try either
  // first. A port the OS picked that is taken on ::1 is picked again; without ::1 the server stays on 127.0.0.1.
  static std::uint16_t listen_loopback(tcp::acceptor& v4, tcp::acceptor& v6, std::uint16_t port, bool ipv6) {
    for (int attempt = 0;; ++attempt) {
      const std::uint16_t bound = listen(v4, port);
      if (!ipv6) return bound;
      const auto ec = listen_v6(v6, bound);
      if (ec != asio::error::address_in_use || port != 0 || attempt == 20) return bound;
      v4.close();
    }
  }

  // Runs on the loop's thread: queues the service's frames, leaving out those to silent connections.
  void deliver(std::vector<detail::Outgoing> out) {
    for (detail::Outgoing& o : out) {
      auto it = live.find(o.to);
      if (it == live.end() || it->second->silent) continue;
      it->second->push(Item{Item::text, std::move(o.text)});
    }
  }

  void on_frame(ConnId id, ReceivedFrame frame) {
    std::vector<detail::Outgoing> out;
    {
      std::lock_guard lock(mu);
      Record& rec = records[id];
      if (opt.service && frame.text) {
        out = service.on_text(id, frame.data, now());
        if (auto peer = service.peer(id)) {
          rec.info.role = peer->first;
          rec.info.device_id = peer->second;
        }
      }
      rec.frames.push_back(std::move(frame));
    }
    cv.notify_all();
    deliver(std::move(out));
  }

  void on_end(ConnId id) {
    std::vector<detail::Outgoing> out;
    {
      std::lock_guard lock(mu);
      records[id].info.open = false;
      if (opt.service) out = service.on_close(id);
      --running;
    }
    cv.notify_all();
    deliver(std::move(out));
  }

  template <class Next>
  asio::awaitable<void> write_loop(std::shared_ptr<Link<Next>> link, std::shared_ptr<ConnState> st) {
    for (;;) {
      while (st->outbox.empty() && !st->finished) {
        st->wake.expires_at(asio::steady_timer::time_point::max());
        co_await st->wake.async_wait(use_tuple);
      }
      if (st->finished) co_return;
      Item item = std::move(st->outbox.front());
      st->outbox.pop_front();
      if (item.kind == Item::close) {
        co_await link->ws.async_close(websocket::close_reason(item.code), use_tuple);
        continue;
      }
      link->ws.text(item.kind == Item::text);
      auto [ec, n] = co_await link->ws.async_write(asio::buffer(item.data), use_tuple);
      if (ec) co_return;
    }
  }

  template <class Next>
  asio::awaitable<void> serve(std::shared_ptr<Link<Next>> link, std::shared_ptr<ConnState> st, bool tls) {
    auto& lowest = beast::get_lowest_layer(link->ws);
    lowest.expires_after(kHandshakeLimit);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto [ec] = co_await link->ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
    }
    // The head is read as raw bytes so that the HTTP API can record them exactly.
    std::string raw;
    auto [rec, head_len] = co_await asio::async_read_until(
        link->ws.next_layer(), asio::dynamic_buffer(raw, kMaxRequestHead), "\r\n\r\n", use_tuple);
    if (rec) co_return;
    http::request_parser<http::string_body> parser;
    beast::error_code pec;
    parser.put(asio::buffer(raw.data(), head_len), pec);
    if (!parser.is_header_done()) co_return;
    http::request<http::string_body> req = parser.release();
    if (!websocket::is_upgrade(req) && api_path_of(std::string_view(req.target().data(), req.target().size()))) {
      co_await serve_api(link->ws.next_layer(), std::move(raw), tls);
      co_return;
    }
    {
      std::lock_guard lock(mu);
      ConnInfo& info = records[st->id].info;
      info.tls = tls;
      info.target = std::string(req.target());
      for (const auto& field : req)
        info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (refuse.load() == Refuse::reject_upgrade || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{
          websocket::is_upgrade(req) ? http::status::service_unavailable : http::status::bad_request, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(link->ws.next_layer(), res, use_tuple);
      co_return;
    }
    lowest.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    link->ws.set_option(limits);
    link->ws.read_message_max(opt.max_message);
    if (auto [ec] = co_await link->ws.async_accept(req, use_tuple); ec) co_return;

    asio::co_spawn(ioc, write_loop(link, st), asio::detached);
    for (;;) {
      beast::flat_buffer frame;
      auto [ec, n] = co_await link->ws.async_read(frame, use_tuple);
      if (ec == websocket::error::closed) {
        std::lock_guard lock(mu);
        records[st->id].info.peer_closed = true;
      }
      if (ec) break;
      on_frame(st->id, ReceivedFrame{link->ws.got_text(), beast::buffers_to_string(frame.data())});
    }
  }

  // One HTTP API request: the rest of its body, the answer, then the close (or a stall until the client goes).
  template <class Stream>
  asio::awaitable<void> serve_api(Stream& stream, std::string raw, bool tls) {
    std::size_t need = 0;
    std::optional<ApiRequest> request;
    char chunk[16 * 1024];
    while (!(request = read_api_request(raw, kMaxApiRequest, &need)) || raw.size() < need) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) co_return;
      raw.append(chunk, n);
    }
    request->tls = tls;
    ApiReply reply;
    std::vector<detail::Outgoing> out;
    {
      std::lock_guard lock(mu);
      const crypto::IdentityKey& key = opt.service_key ? *opt.service_key : test_service_key();
      reply = api.answer(std::move(*request),
                         SignalApi::Context{service, key, opt.service_kid,
                                            static_cast<std::uint64_t>(opt.host_token_ttl.count()), now(), &out});
    }
    deliver(std::move(out));
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(kHandshakeLimit);
    if (!reply.bytes.empty()) co_await asio::async_write(stream, asio::buffer(reply.bytes), use_tuple);
    if (reply.stall) {
      lowest.expires_never();
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) break;
      }
    }
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Owns one accepted socket from the first byte to the end, so that `drop` always reaches it.
  template <class Next>
  asio::awaitable<void> run_connection(std::shared_ptr<Link<Next>> link, ConnId id, bool tls) {
    auto st = std::make_shared<ConnState>(id, ioc);
    std::weak_ptr<Link<Next>> weak = link;
    st->drop = [weak] {
      if (auto l = weak.lock()) reset_socket(beast::get_lowest_layer(l->ws).socket());
    };
    live[id] = st;
    try {
      co_await serve(link, st, tls);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "signal server: connection %llu: %s\n", static_cast<unsigned long long>(id), e.what());
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(link->ws).socket().close(ignored);
    st->finished = true;
    st->wake.cancel();
    st->drop = nullptr;
    live.erase(id);
    on_end(id);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool tls) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      ConnId id = 0;
      {
        std::lock_guard lock(mu);
        id = next_id++;
        records[id].info.id = id;
        records[id].info.tls = tls;
        ++running;
      }
      cv.notify_all();
      if (refuse.load() == Refuse::reset) {
        reset_socket(socket);
        on_end(id);
        continue;
      }
      if (tls) {
        auto link = std::make_shared<Link<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), ssl);
        asio::co_spawn(ioc, run_connection(std::move(link), id, true), asio::detached);
      } else {
        auto link = std::make_shared<Link<beast::tcp_stream>>(std::move(socket));
        asio::co_spawn(ioc, run_connection(std::move(link), id, false), asio::detached);
      }
    }
  }

  template <class F>
  void on_loop(ConnId id, F f) {
    asio::post(ioc, [this, id, f = std::move(f)]() mutable {
      if (auto it = live.find(id); it != live.end()) f(*it->second);
    });
  }

  template <class Pred>
  bool wait(Timeout limit, Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

SignalServer::SignalServer(SignalServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  s.ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  s.ssl.use_certificate_chain(asio::buffer(s.pki.cert_pem));
  s.ssl.use_private_key(asio::buffer(s.pki.key_pem), asio::ssl::context::pem);
  if (!s.opt.plain && !s.opt.tls) throw std::runtime_error("signal server: no listener asked for");
  if (s.opt.plain)
    s.plain_port = Impl::listen_loopback(s.plain_acceptor, s.plain_acceptor_v6, s.opt.ws_port, s.opt.ipv6_loopback);
  if (s.opt.tls)
    s.tls_port = Impl::listen_loopback(s.tls_acceptor, s.tls_acceptor_v6, s.opt.wss_port, s.opt.ipv6_loopback);
  for (auto [acceptor, tls] : {std::pair{&s.plain_acceptor, false}, std::pair{&s.tls_acceptor, true},
                               std::pair{&s.plain_acceptor_v6, false}, std::pair{&s.tls_acceptor_v6, true}})
    if (acceptor->is_open()) asio::co_spawn(s.ioc, s.accept_loop(*acceptor, tls), asio::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
}

SignalServer::~SignalServer() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] {
    boost::system::error_code ignored;
    s.plain_acceptor.close(ignored);
    s.tls_acceptor.close(ignored);
    s.plain_acceptor_v6.close(ignored);
    s.tls_acceptor_v6.close(ignored);
    for (auto& [id, st] : s.live) {
      if (st->drop) st->drop();
    }
  });
  s.wait(kStopGrace, [&s] { return s.running == 0; });
  s.work.reset();
  s.ioc.stop();
  s.thread.join();
}

std::uint16_t SignalServer::ws_port() const { return impl_->plain_port; }
std::uint16_t SignalServer::wss_port() const { return impl_->tls_port; }
std::string SignalServer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->plain_port) + "/"; }
std::string SignalServer::wss_url(std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(impl_->tls_port) + "/";
}
const std::string& SignalServer::ca_pem() const { return impl_->pki.ca_pem; }
const crypto::IdentityKey& SignalServer::service_key() const {
  return impl_->opt.service_key ? *impl_->opt.service_key : test_service_key();
}
const std::string& SignalServer::service_kid() const { return impl_->opt.service_kid; }

void SignalServer::add_device(std::string id, std::string key, std::optional<std::string> pub) {
  std::lock_guard lock(impl_->mu);
  impl_->service.add_device(std::move(id), std::move(key), std::move(pub));
}

void SignalServer::bind_account(std::string device_id, AccountBinding binding) {
  std::lock_guard lock(impl_->mu);
  impl_->service.bind_account(std::move(device_id), std::move(binding));
}

void SignalServer::set_facts(std::string device_id, DeviceFacts facts) {
  std::lock_guard lock(impl_->mu);
  impl_->service.set_facts(std::move(device_id), std::move(facts));
}

void SignalServer::add_invite(std::string invite_id, ServiceInvite invite) {
  std::lock_guard lock(impl_->mu);
  impl_->service.add_invite(std::move(invite_id), std::move(invite));
}

std::vector<std::string> SignalServer::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->service.sessions();
}

std::optional<ConnInfo> SignalServer::wait_connection(std::size_t n, Timeout limit) {
  if (!impl_->wait(limit, [&] { return impl_->records.size() >= n; })) return std::nullopt;
  return connection(static_cast<ConnId>(n));
}

std::optional<ConnInfo> SignalServer::connection(ConnId id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(id);
  if (it == impl_->records.end()) return std::nullopt;
  return it->second.info;
}

std::optional<ConnId> SignalServer::host_connection(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->service.host_connection(device_id);
}

std::vector<ReceivedFrame> SignalServer::received(ConnId id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(id);
  return it == impl_->records.end() ? std::vector<ReceivedFrame>{} : it->second.frames;
}

std::vector<ReceivedFrame> SignalServer::wait_received(ConnId id, std::size_t count, Timeout limit) {
  impl_->wait(limit, [&] {
    auto it = impl_->records.find(id);
    return it != impl_->records.end() && it->second.frames.size() >= count;
  });
  return received(id);
}

std::optional<json::Value> SignalServer::wait_kind(ConnId id, std::string_view tag, Timeout limit) {
  std::optional<json::Value> found;
  impl_->wait(limit, [&] {
    auto it = impl_->records.find(id);
    if (it == impl_->records.end()) return false;
    for (const ReceivedFrame& f : it->second.frames) {
      if (!f.text) continue;
      auto v = json::parse(f.data);
      if (!v) continue;
      const json::Value* t = v->find("t");
      if (t && t->as_string() == tag) {
        found = std::move(*v);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool SignalServer::wait_closed(ConnId id, Timeout limit) {
  return impl_->wait(limit, [&] {
    auto it = impl_->records.find(id);
    return it != impl_->records.end() && !it->second.info.open;
  });
}

void SignalServer::send(ConnId id, std::string text) {
  impl_->on_loop(id, [text = std::move(text)](ConnState& st) mutable { st.push(Item{Item::text, std::move(text)}); });
}

void SignalServer::send_binary(ConnId id, std::string bytes) {
  impl_->on_loop(id, [bytes = std::move(bytes)](ConnState& st) mutable {
    st.push(Item{Item::binary, std::move(bytes)});
  });
}

void SignalServer::set_silent(ConnId id, bool silent) {
  impl_->on_loop(id, [silent](ConnState& st) { st.silent = silent; });
}

void SignalServer::close(ConnId id, std::uint16_t code) {
  impl_->on_loop(id, [code](ConnState& st) { st.push(Item{Item::close, {}, code}); });
}

void SignalServer::drop(ConnId id) {
  impl_->on_loop(id, [](ConnState& st) {
    if (st.drop) st.drop();
  });
}

void SignalServer::set_refusing(Refuse mode) { impl_->refuse.store(mode); }

SignalApi& SignalServer::api() { return impl_->api; }

}  // namespace pontra::test
