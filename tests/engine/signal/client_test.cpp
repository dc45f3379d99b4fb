// The signalling client against the local signalling server over TLS on loopback, with shortened timings.

#include "engine/signal/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "engine/rt/runtime.hpp"
#include "engine/util/json.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"

namespace pontra::signal {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::Refuse;
using test::SignalServer;
using test::SignalServerOptions;

constexpr auto kLimit = 10s;
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string field(const std::string& text, std::string_view key) {
  auto v = json::parse(text);
  if (!v) return "<bad json>";
  const json::Value* m = v->find(key);
  if (!m) return "<absent>";
  return json::write(*m);
}

// One client and its four ends, against `server`.
class ClientRun {
 public:
  // The client trusts the server's test authority unless `trust_server` is false.
  ClientRun(SignalServer& server, SignalConfig config, SignalClientDeps deps, bool trust_server = true)
      : server_(server) {
    auto [otx, orx] = rt::Channel<SignalOut>();
    auto [etx, erx] = rt::Channel<SignalEvent>();
    outgoing = std::move(otx);
    events = std::move(erx);
    if (trust_server) deps.anchors.pem = server.ca_pem();
    if (!deps.macs) deps.macs = [] { return std::vector<std::string>{"0a:1b:2c:3d:4e:5f"}; };
    task = spawn_signal_client(runtime, std::move(config), std::move(orx), std::move(etx), stop.rx, std::move(deps));
  }
  ~ClientRun() {
    stop.tx.send(true);
    task.wait_for(kLimit);
    runtime.stop(5s);
  }

  SignalEvent next_event() {
    auto e = events.recv_for(kLimit);
    if (!e) throw std::runtime_error("no event in time");
    return std::move(*e);
  }
  template <class T>
  T next() {
    SignalEvent e = next_event();
    if (!std::holds_alternative<T>(e)) throw std::runtime_error("unexpected event kind " + std::to_string(e.index()));
    return std::get<T>(std::move(e));
  }
  // Skips the delays of refused attempts up to the next registration.
  signal_event::Registered until_registered() {
    for (;;) {
      SignalEvent e = next_event();
      if (auto* r = std::get_if<signal_event::Registered>(&e)) return std::move(*r);
      if (!std::holds_alternative<signal_event::Reconnecting>(e)) throw std::runtime_error("unexpected event");
    }
  }
  // The frames connection `n` received, once it has at least `count`.
  std::vector<std::string> texts(test::ConnId n, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& f : server_.wait_received(n, count, kLimit))
      if (f.text) out.push_back(f.data);
    return out;
  }

  rt::Runtime runtime{{.workers = 2}};
  rt::Sender<SignalOut> outgoing;
  rt::Receiver<SignalEvent> events;
  rt::Watch<bool> stop{false};
  rt::Task task;

 private:
  SignalServer& server_;
};

SignalConfig make_config(const SignalServer& server, std::optional<std::string> id = std::nullopt) {
  SignalConfig c;
  c.url = server.wss_url();
  c.key = kKey;
  c.id = std::move(id);
  c.pub = "cHViLWtleQ";
  c.name->value = "Biuro";
  c.unattended_allow->value.list = {"111222333"};
  return c;
}

SignalClientDeps fast(std::chrono::milliseconds ping = 10'000ms, std::chrono::milliseconds silence = 30'000ms) {
  SignalClientDeps d;
  d.app_version = "1.2.3";
  d.timings.ping_period = ping;
  d.timings.silence_limit = silence;
  d.timings.retry_unit = 2ms;
  d.timings.io_limit = 5'000ms;
  return d;
}

TEST(SignalClient, FirstRegisterIsExactAndTheAssignedIdIsUsedAfterAReconnect) {
  SignalServer server;
  auto cfg = make_config(server);
  cfg.invite_only->store(true);
  auto allow = cfg.unattended_allow;
  ClientRun run(server, cfg, fast());

  const auto reg = run.next<signal_event::Registered>();
  EXPECT_EQ(reg.id.size(), 9u);
  EXPECT_FALSE(reg.invite_only_unconfirmed);
  EXPECT_TRUE(reg.turn);
  const auto first = run.texts(1, 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], R"({"t":"register","v":1,"id":null,"key":")" + kKey +
                          R"(","name":"Biuro","os":"linux","app":"1.2.3","pub":"cHViLWtleQ",)"
                          R"("unattended_allow":["111222333"],"invite_only":true,"macs":["0a:1b:2c:3d:4e:5f"],)"
                          R"("caps":["wake"]})");
  {
    std::lock_guard lock(allow->mu);
    EXPECT_EQ(allow->value.sent, std::vector<std::string>{"111222333"});
  }

  server.drop(1);
  EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
  EXPECT_EQ(run.next<signal_event::Registered>().id, reg.id);
  EXPECT_EQ(field(run.texts(2, 1).at(0), "id"), "\"" + reg.id + "\"");
}

TEST(SignalClient, BadKeyBeforeRegistrationForgetsTheIdAfterItDoesNot) {
  SignalServer server;
  server.add_device("123456789", std::string(64, 'f'));
  ClientRun run(server, make_config(server, "123456789"), fast());

  const auto err = run.next<signal_event::Message>();
  EXPECT_EQ(err.message, SignalIn(signal_in::Error{"bad_key", "the key does not match this ID"}));
  EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
  const auto reg = run.next<signal_event::Registered>();
  EXPECT_NE(reg.id, "123456789");
  EXPECT_EQ(field(run.texts(1, 1).at(0), "id"), "\"123456789\"");
  EXPECT_EQ(field(run.texts(2, 1).at(0), "id"), "null");

  // After `registered` on this connection the same refusal is only passed on.
  server.send(2, R"({"t":"error","code":"bad_key","msg":"late"})");
  server.send(2, R"({"t":"ping"})");
  EXPECT_EQ(run.next<signal_event::Message>().message, SignalIn(signal_in::Error{"bad_key", "late"}));
  EXPECT_TRUE(server.wait_kind(2, "pong", kLimit));
  server.drop(2);
  EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
  EXPECT_EQ(run.next<signal_event::Registered>().id, reg.id);
  EXPECT_EQ(field(run.texts(3, 1).at(0), "id"), "\"" + reg.id + "\"");
}

TEST(SignalClient, BackOffDoublesToThirtyAndStartsAgainAfterARegistration) {
  SignalServer server;
  server.set_refusing(Refuse::reset);
  LogCapture::get().take();
  ClientRun run(server, make_config(server), fast());

  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(run.next<signal_event::Reconnecting>().retry_in_secs);
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30}));
  bool warned = false;
  for (const auto& r : LogCapture::get().take())
    warned |= r.level == log::Level::warn && r.message.starts_with("sygnalizacja: blad polaczenia: ");
  EXPECT_TRUE(warned);

  server.set_refusing(Refuse::none);
  for (;;) {
    SignalEvent e = run.next_event();
    if (std::holds_alternative<signal_event::Registered>(e)) break;
    ASSERT_EQ(std::get<signal_event::Reconnecting>(e).retry_in_secs, 30u);
  }
  const auto conns = server.wait_connection(1, kLimit);
  ASSERT_TRUE(conns);
  // The registered connection is the newest one.
  test::ConnId live = 1;
  while (server.connection(live + 1)) ++live;
  server.drop(live);
  EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
}

TEST(SignalClient, SilentServerIsDroppedAtAPingTickAndAnsweringOneIsKept) {
  SignalServerOptions quiet;
  quiet.service = false;  // records frames, answers nothing
  SignalServer server(quiet);
  LogCapture::get().take();
  ClientRun run(server, make_config(server), fast(40ms, 100ms));

  EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
  ASSERT_TRUE(server.wait_closed(1, kLimit));
  const auto frames = run.texts(1, 1);
  std::size_t pings = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) pings += frames[i] == R"({"t":"ping"})";
  EXPECT_TRUE(frames.front().starts_with(R"({"t":"register",)"));
  EXPECT_GE(pings, 1u);
  EXPECT_LE(pings, 2u);
  EXPECT_EQ(pings + 1, frames.size());
  EXPECT_FALSE(server.connection(1)->peer_closed);
  bool warned = false;
  for (const auto& r : LogCapture::get().take())
    warned |= r.level == log::Level::warn && r.message == "sygnalizacja: brak odpowiedzi 0s, rozlaczam";
  EXPECT_TRUE(warned);
}

TEST(SignalClient, ServerThatAnswersPingsKeepsTheConnection) {
  SignalServer server;
  ClientRun run(server, make_config(server), fast(40ms, 300ms));
  run.next<signal_event::Registered>();
  // Eight ping periods, far past the silence limit, on one connection.
  const auto frames = server.wait_received(1, 9, kLimit);
  ASSERT_GE(frames.size(), 9u);
  EXPECT_TRUE(server.connection(1)->open);
  EXPECT_FALSE(server.connection(2));
  EXPECT_FALSE(run.events.try_recv());
}

TEST(SignalClient, QueuedMessagesAreWrittenInOrderAfterRegisterAndBeforeTheCloseOnStop) {
  SignalServer server;
  server.set_refusing(Refuse::reset);
  ClientRun run(server, make_config(server), fast());
  run.next<signal_event::Reconnecting>();
  run.outgoing.send(signal_out::Bye{"s1", "ended", true, 12});
  run.outgoing.send(signal_out::Accepted{"s2"});
  run.outgoing.send(signal_out::Signal{"s3", json::Value("x")});
  server.set_refusing(Refuse::none);
  run.until_registered();

  test::ConnId live = 1;
  while (server.connection(live + 1)) ++live;
  const auto after_register = run.texts(live, 4);
  ASSERT_EQ(after_register.size(), 4u);
  EXPECT_EQ(field(after_register[0], "t"), "\"register\"");
  EXPECT_EQ(after_register[1], R"({"t":"bye","session":"s1","reason":"ended","authorized":true,"duration":12})");
  EXPECT_EQ(after_register[2], R"({"t":"accepted","session":"s2"})");
  EXPECT_EQ(after_register[3], R"({"t":"signal","session":"s3","data":"x"})");

  // Messages already queued when the stop comes are written, then the close frame.
  run.outgoing.send(signal_out::Bye{"s4", "stop", std::nullopt, std::nullopt});
  run.outgoing.send(signal_out::Bye{"s5", "stop", std::nullopt, std::nullopt});
  run.stop.tx.send(true);
  ASSERT_TRUE(run.task.wait_for(kLimit));
  ASSERT_TRUE(server.wait_closed(live, kLimit));
  const auto all = run.texts(live, 6);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(field(all[4], "session"), "\"s4\"");
  EXPECT_EQ(field(all[5], "session"), "\"s5\"");
  EXPECT_TRUE(server.connection(live)->peer_closed);
}

TEST(SignalClient, DroppingTheOutgoingSenderEndsWithoutACloseFrame) {
  SignalServer server;
  ClientRun run(server, make_config(server), fast());
  run.next<signal_event::Registered>();
  run.outgoing.reset();
  ASSERT_TRUE(run.task.wait_for(kLimit));
  ASSERT_TRUE(server.wait_closed(1, kLimit));
  EXPECT_FALSE(server.connection(1)->peer_closed);
}

TEST(SignalClient, ReconnectRequestClosesAndRegistersAgainAndAnEarlyOneIsRemembered) {
  SignalServer server;
  auto cfg = make_config(server);
  cfg.reconnect.notify();  // before the start: fires right after the first register message
  ClientRun run(server, cfg, fast());
  ASSERT_TRUE(server.wait_closed(1, kLimit));
  EXPECT_TRUE(server.connection(1)->peer_closed);
  // The first connection may or may not have seen its `registered` answer before it closed.
  SignalEvent e = run.next_event();
  if (std::holds_alternative<signal_event::Registered>(e)) e = run.next_event();
  EXPECT_TRUE(std::holds_alternative<signal_event::Reconnecting>(e));
  run.next<signal_event::Registered>();

  cfg.reconnect.notify();
  ASSERT_TRUE(server.wait_closed(2, kLimit));
  EXPECT_TRUE(server.connection(2)->peer_closed);
  EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
  run.next<signal_event::Registered>();
  EXPECT_EQ(field(run.texts(3, 1).at(0), "t"), "\"register\"");
}

TEST(SignalClient, ServerMessagesAreForwardedPingsAnsweredWakeHandedOnAndBadFramesSkipped) {
  SignalServer server;
  auto [wake_tx, wake_rx] = rt::Channel<std::vector<std::string>>();
  auto deps = fast();
  deps.wake = [tx = wake_tx](std::vector<std::string> macs) { tx.send(std::move(macs)); };
  ClientRun run(server, make_config(server), deps);
  run.next<signal_event::Registered>();

  std::string macs;
  for (int i = 0; i < 18; ++i) macs += std::string(i ? "," : "") + "\"02:00:00:00:00:" + std::to_string(10 + i) + "\"";
  server.send(1, R"({"t":"wake_send","target":"pc","macs":[)" + macs + "]}");
  server.send(1, "not json at all");
  server.send_binary(1, "\x01\x02");
  server.send(1, R"({"t":"update_available","version":"9.9.9"})");
  server.send(1, R"({"t":"ping"})");

  EXPECT_EQ(run.next<signal_event::Message>().message, SignalIn(signal_in::UpdateAvailable{"9.9.9"}));
  EXPECT_TRUE(server.wait_kind(1, "pong", kLimit));
  auto woken = wake_rx.recv_for(kLimit);
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->size(), 16u);
  EXPECT_EQ(woken->front(), "02:00:00:00:00:10");
  EXPECT_TRUE(server.connection(1)->open);
}

TEST(SignalClient, OversizedMessageEndsTheConnection) {
  SignalServer server;
  ClientRun run(server, make_config(server), fast());
  run.next<signal_event::Registered>();
  server.send(1, std::string(4 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
  ASSERT_TRUE(server.wait_closed(1, kLimit));
  run.next<signal_event::Registered>();
}

TEST(SignalClient, UntrustedCertificateOrWrongNameIsAConnectionFailure) {
  for (bool wrong_name : {false, true}) {
    SignalServerOptions o;
    if (wrong_name) o.pki = test::TestPki::create({}, {"other.test"});
    SignalServer server(o);
    auto deps = fast();
    // Either an unrelated authority, or the right one with a certificate for another name.
    deps.anchors.pem = wrong_name ? server.ca_pem() : test::TestPki::create({"127.0.0.1"}, {}).ca_pem;
    LogCapture::get().take();
    ClientRun run(server, make_config(server), deps, false);
    EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
    bool warned = false;
    for (const auto& r : LogCapture::get().take())
      warned |= r.level == log::Level::warn && r.message.starts_with("sygnalizacja: blad polaczenia: TLS: ");
    EXPECT_TRUE(warned) << wrong_name;
    EXPECT_TRUE(server.wait_closed(1, kLimit));
  }
}

// Plain ws:// reaches a server on this computer by any of its loopback names; every other ws:// address is
// refused before anything is resolved or connected, and the client goes on retrying as after any failure.
TEST(SignalClient, PlainAddressRegistersOnlyTowardsThisComputer) {
  SignalServer server;
  const std::string port = std::to_string(server.ws_port());
  for (const std::string host : {"127.0.0.1", "LocalHost"}) {
    SCOPED_TRACE(host);
    SignalServer fresh;
    auto cfg = make_config(fresh);
    cfg.url = "ws://" + host + ":" + std::to_string(fresh.ws_port()) + "/ws";
    ClientRun run(fresh, cfg, fast(), false);
    EXPECT_EQ(run.next<signal_event::Registered>().id.size(), 9u);
    const auto conn = fresh.wait_connection(1, kLimit);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->tls);
    EXPECT_EQ(conn->target, "/ws");
  }
  for (const std::string& url : {"ws://127.0.0.2:" + port + "/", "ws://localhost.example:" + port + "/",
                                "ws://192.0.2.1:" + port + "/", "ws://user@localhost:" + port + "/",
                                "http://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    auto cfg = make_config(server);
    cfg.url = url;
    LogCapture::get().take();
    ClientRun run(server, cfg, fast(), false);
    EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
    bool warned = false;
    for (const auto& r : LogCapture::get().take())
      warned |= r.level == log::Level::warn && r.message.starts_with("sygnalizacja: blad polaczenia: address: ");
    EXPECT_TRUE(warned);
  }
  EXPECT_FALSE(server.wait_connection(1, 0ms)) << "a refused address was opened";
}

// A listener that never accepts: the kernel completes the TCP handshake, and then nothing ever answers.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("black hole listener");
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(SignalClient, BlackHoledServerTimesOutAndAStopWhileConnectingEndsPromptly) {
  BlackHole hole;
  SignalServer server;  // only for its trust anchor
  auto cfg = make_config(server);
  cfg.url = hole.url();
  auto deps = fast();
  deps.timings.io_limit = 200ms;
  LogCapture::get().take();
  {
    ClientRun run(server, cfg, deps);
    EXPECT_EQ(run.next<signal_event::Reconnecting>().retry_in_secs, 1u);
    bool warned = false;
    for (const auto& r : LogCapture::get().take())
      warned |= r.message == "sygnalizacja: blad polaczenia: TLS: time limit reached";
    EXPECT_TRUE(warned);
  }
  deps.timings.io_limit = 60'000ms;
  ClientRun run(server, cfg, deps);
  run.stop.tx.send(true);
  EXPECT_TRUE(run.task.wait_for(kLimit));
  EXPECT_FALSE(run.events.try_recv());
}

}  // namespace
}  // namespace pontra::signal
