// The host session's start-up against the scripted viewer over loopback: the wait for the offer, the viewer's DTLS
// statement, the shared hardware probes, the signed answer and the candidates both ways, the connection's handlers
// and the route watch over the connection's real statistics.

#include "engine/session/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <set>

#include "crypto/identity.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/net_traversal/candidates.hpp"
#include "engine/rt/async.hpp"
#include "engine/session/candidates.hpp"
#include "engine/session/route.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"
#include "support/test_viewer.hpp"
#include "support/turn_server.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::SessionHarness;
using test::TestViewer;

bool has_log(const std::vector<test::LogRecord>& logs, log::Level level, std::string_view text) {
  return std::any_of(logs.begin(), logs.end(),
                     [&](const test::LogRecord& r) { return r.level == level && r.message == text; });
}

const json::Value* member(const json::Value& v, std::string_view a, std::string_view b = {}) {
  const auto* m = v.find(a);
  return m && !b.empty() ? m->find(b) : m;
}

std::string text_at(const json::Value& v, std::string_view a, std::string_view b) {
  const auto* m = member(v, a, b);
  return m && m->if_string() ? *m->if_string() : std::string();
}

json::Value signal_data(const signal::SignalOut& m) {
  const auto* s = std::get_if<signal::signal_out::Signal>(&m);
  return s ? s->data : json::Value();
}

// One host session's start-up on the harness, with the loop replaced by a small one that adds the viewer's
// candidates until `Stop`; the test reaches what the start-up built on the session's strand.
struct Rig {
  Rig() {
    h.args.identity = std::make_shared<const crypto::IdentityKey>(*crypto::generate_identity_key());
    h.platform->displays = {{0, 1920, 1080, "ekran", true, true}};
    env.runtime = &h.runtime;
    env.clock = &h.clock;
    env.local_addresses = {"127.0.0.1"};
    env.probes = probes;
    env.data_dir = h.dir / "data";
  }

  void start() {
    h.build();
    task.emplace(h.runtime.spawn(body()));
  }

  rt::Awaitable<void> body() {
    strand = co_await boost::asio::this_coro::executor;
    auto r = co_await session_startup(env, h.args, h.shared, h.inbox);
    if (!r) {
      outcome.set_value(r.error().message);
      co_return;
    }
    outcome.set_value(*r ? "started" : "ended");
    if (!*r) co_return;
    built = &**r;
    while (auto cmd = co_await h.inbox.recv()) {
      if (auto* s = std::get_if<session_cmd::Signal>(&*cmd)) remote_candidate_step(*h.shared, *built->pc, s->data);
      if (std::holds_alternative<session_cmd::Stop>(*cmd)) break;
    }
    built = nullptr;
  }

  std::string result(std::chrono::seconds limit = 20s) {
    auto f = outcome.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return "timeout";
    return f.get();
  }

  // Runs `f` on the session's strand with what the start-up built.
  template <class F>
  auto on_start(F f) -> decltype(f(std::declval<SessionStart&>())) {
    using R = decltype(f(std::declval<SessionStart&>()));
    std::packaged_task<R()> job([&] { return f(*built); });
    auto fut = job.get_future();
    rt::post_to(strand, [&job] { job(); });
    return fut.get();
  }

  void stop() {
    (void)h.inbox_tx.send(session_cmd::Stop{});
    if (task) (void)task->wait_for(10s);
  }

  ~Rig() { stop(); }

  SessionHarness h;
  std::shared_ptr<EncoderProbes> probes = std::make_shared<EncoderProbes>();
  SessionEnv env;
  std::promise<std::string> outcome;
  std::optional<rt::Task> task;
  rt::Executor strand;
  SessionStart* built = nullptr;
};

void send(Rig& rig, json::Value payload) { (void)rig.h.inbox_tx.send(session_cmd::Signal{std::move(payload)}); }

TEST(SessionStartup, BeforeTheOfferOnlyTheOfferStopAndRefusalEndTheWait) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> script;
    std::string outcome;
    std::vector<std::string> journal;  // kinds after the header
    std::string reason;                // the end reason once the task ended
  };
  json::Value answer = json::Value::object();
  answer.add("sdp", json::Value::object()).add("type", "answer");
  answer.find("sdp")->add("sdp", "v=0\r\n");
  json::Value empty_candidate = json::Value::object();
  empty_candidate.add("candidate", json::Value::object()).add("candidate", "");
  std::vector<Case> cases = {
      {"stop", [](Rig& r) { (void)r.h.inbox_tx.send(session_cmd::Stop{}); }, "ended", {}, "closed"},
      {"closed inbox", [](Rig& r) { r.h.inbox_tx = {}; }, "ended", {}, "closed"},
      {"refusal",
       [](Rig& r) { (void)r.h.inbox_tx.send(session_cmd::Denied{"rejected"}); },
       "ended",
       {"consent", "end"},
       "closed"},
      {"host reason, then stop",
       [](Rig& r) {
         (void)r.h.inbox_tx.send(session_cmd::EndReason{"host_ended"});
         (void)r.h.inbox_tx.send(session_cmd::Stop{});
       },
       "ended",
       {},
       "host_ended"},
      {"answer, junk, empty candidate and an event, then stop",
       [&](Rig& r) {
         send(r, answer);
         send(r, json::Value("tekst"));
         send(r, json::Value::array());
         send(r, empty_candidate);
         (void)r.h.inbox_tx.send(session_cmd::Event{"consent", json::Value::object()});
         (void)r.h.inbox_tx.send(session_cmd::Stop{});
       },
       "ended",
       {"consent"},
       "closed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    c.script(rig);
    EXPECT_EQ(rig.result(), c.outcome);
    ASSERT_TRUE(rig.task->wait_for(10s));
    end_session(*rig.h.shared, "closed");
    std::vector<std::string> kinds;
    const auto lines = rig.h.journal_lines();
    for (std::size_t i = 1; i < lines.size(); ++i) kinds.push_back(text_at(lines[i], "k", {}));
    EXPECT_EQ(kinds, c.journal);
    EXPECT_TRUE(rig.h.signal_messages().empty()) << "the host answered";
    const auto host = rig.h.host_messages();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(std::get<to_host::Ended>(host[0]).reason, c.reason);
  }
}

TEST(SessionStartup, TheViewersStatementDecidesWhetherTheSessionAnswers) {
  struct Case {
    std::string name;
    bool server_key;
    std::function<Result<json::Value>(TestViewer&, const crypto::IdentityKey& other)> offer;
    std::optional<std::string> error;  // the check's error name; none: the session answers
    bool key_stored;
  };
  std::vector<Case> cases = {
      {"good statement", true, [](TestViewer& v, auto&) { return v.offer("sess-1"); }, std::nullopt, true},
      {"no statement", true, [](TestViewer& v, auto&) { return v.offer("sess-1", nullptr, json::Value()); }, "Missing",
       false},
      {"statement of another key", true, [](TestViewer& v, auto& other) { return v.offer("sess-1", &other); },
       "BadSignature", false},
      {"statement over another SDP", true,
       [](TestViewer& v, auto&) {
         const auto other_sdp = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
         return v.offer(
             "sess-1", nullptr,
             identity::dtls_binding_value(crypto::sign_dtls_binding(v.key(), "sess-1", "viewer", other_sdp)));
       },
       "BadSignature", false},
      {"offer without fingerprints", true,
       [](TestViewer& v, auto&) -> Result<json::Value> {
         auto payload = v.offer("sess-1");
         if (!payload) return payload;
         std::string sdp = text_at(*payload, "sdp", "sdp");
         for (auto at = sdp.find("a=fingerprint:"); at != std::string::npos; at = sdp.find("a=fingerprint:"))
           sdp.erase(at, sdp.find("\r\n", at) + 2 - at);
         *payload->find("sdp")->find("sdp") = json::Value(sdp);
         *payload->find("dtls_sig") =
             identity::dtls_binding_value(crypto::sign_dtls_binding(v.key(), "sess-1", "viewer", sdp));
         return payload;
       },
       "NoFingerprint", false},
      {"no key from the server", false, [](TestViewer& v, auto& other) { return v.offer("sess-1", &other); },
       std::nullopt, false},
  };
  const auto other = *crypto::generate_identity_key();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TestViewer viewer;
    if (c.server_key) rig.h.args.peer_pub = viewer.public_key();
    rig.start();
    auto offer = c.offer(viewer, other);
    ASSERT_TRUE(offer) << offer.error().message;
    send(rig, *offer);
    const auto outcome = rig.result();
    const auto logs = SessionHarness::logs();
    const auto signals = rig.h.signal_messages();
    if (c.error) {
      EXPECT_EQ(outcome, "ended");
      EXPECT_TRUE(has_log(
          logs, log::Level::warn,
          fmt::format("sesja sess-1: podpis DTLS podgladu nieprawidlowy ({}) - mozliwy atak, rozlaczam", *c.error)));
      EXPECT_TRUE(signals.empty()) << "a failed statement got an answer";
      ASSERT_TRUE(rig.task->wait_for(10s));
      end_session(*rig.h.shared, "closed");
      const auto host = rig.h.host_messages();
      ASSERT_FALSE(host.empty());
      EXPECT_EQ(std::get<to_host::Ended>(host[0]).reason, "failed");
    } else {
      EXPECT_EQ(outcome, "started");
      ASSERT_FALSE(signals.empty());
      EXPECT_EQ(text_at(signal_data(signals[0]), "sdp", "type"), "answer");
    }
    // The hello may carry only a key whose statement verified for this very connection.
    EXPECT_EQ(hello_device_key(*rig.h.shared), c.key_stored ? std::optional(viewer.public_key()) : std::nullopt);
  }
}

TEST(SessionStartup, AViewerConnectsOverLoopbackWithTheSignedAnswerAndTrickledCandidates) {
  Rig rig;
  TestViewer viewer;
  rig.h.args.peer_pub = viewer.public_key();
  rig.start();
  auto offer = viewer.offer("sess-1");
  ASSERT_TRUE(offer) << offer.error().message;
  // Candidates that come before the offer wait for it, in their order.
  std::vector<json::Value> early;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : viewer.take_signals()) early.push_back(std::move(c));
    return !early.empty();
  })) << "the viewer gathered nothing";
  for (const auto& c : early) send(rig, c);
  send(rig, *offer);
  viewer.wire(rig.h.signal, rig.h.inbox_tx);
  ASSERT_EQ(rig.result(), "started");
  ASSERT_TRUE(viewer.wait_state(rtc::PeerConnectionState::connected)) << "ICE and DTLS did not connect";
  ASSERT_TRUE(viewer.wait_channels_open());
  std::vector<test::LogRecord> logs;
  EXPECT_TRUE(eventually([&] {
    for (auto& r : SessionHarness::logs()) logs.push_back(std::move(r));
    return has_log(logs, log::Level::info, "sesja sess-1: stan WebRTC connected");
  }));

  const auto received = viewer.received();
  ASSERT_FALSE(received.empty());
  const json::Value& answer = received[0];
  const std::string answer_sdp = text_at(answer, "sdp", "sdp");
  EXPECT_EQ(text_at(answer, "sdp", "type"), "answer");
  const auto fields = identity::dtls_binding_fields(answer.find("dtls_sig"));
  EXPECT_TRUE(crypto::verify_dtls_binding(std::nullopt, rig.h.args.identity->public_key_text(), "sess-1", "host",
                                          answer_sdp, fields))
      << "the answer's statement does not verify with the host's key";
  std::set<std::string> lines;
  for (std::size_t i = 1; i < received.size(); ++i) {
    const auto& c = received[i];
    EXPECT_FALSE(c.find("sdp")) << "a second answer";
    EXPECT_EQ(text_at(c, "candidate", "sdpMid"), "0");
    EXPECT_EQ(*member(c, "candidate", "sdpMLineIndex"), json::Value(0));
    EXPECT_TRUE(lines.insert(text_at(c, "candidate", "candidate")).second) << "a candidate went out twice";
  }
  EXPECT_FALSE(lines.empty()) << "no host candidate reached the viewer";

  // The early candidates were logged as remote after the offer, in the order they came.
  std::vector<std::string> remote_logged;
  for (const auto& r : logs)
    if (r.message.starts_with("sesja sess-1: ICE kandydat zdalny: ")) remote_logged.push_back(r.message);
  ASSERT_GE(remote_logged.size(), early.size());
  for (std::size_t i = 0; i < early.size(); ++i) {
    const auto info = net_traversal::candidate_info(text_at(early[i], "candidate", "candidate"));
    ASSERT_TRUE(info);
    EXPECT_EQ(remote_logged[i], "sesja sess-1: ICE kandydat zdalny: " + net_traversal::candidate_info_text(*info));
  }
  const auto fingerprints = rig.h.shared->fingerprints.copy();
  EXPECT_EQ(fingerprints.viewer, crypto::normalize_fingerprints(text_at(*offer, "sdp", "sdp")));
  EXPECT_EQ(fingerprints.host, crypto::normalize_fingerprints(answer_sdp));

  // The viewer's four channels reach the loop's queue.
  std::set<std::string> labels;
  ASSERT_TRUE(eventually([&] {
    rig.on_start([&](SessionStart& s) {
      while (auto c = s.channels.try_recv()) labels.insert((*c)->label());
      return 0;
    });
    return labels.size() == 4;
  })) << labels.size();
  EXPECT_EQ(labels, (std::set<std::string>{"clip-bin", "control", "lossless", "ptr"}));

  // The route watch over the host's own statistics: one pair line and one route line, "connected" only once the
  // viewer is admitted, and only once.
  RouteWatch watch;
  RouteFacts facts;
  auto tick = [&] {
    return rig.on_start([&](SessionStart& s) { return route_watch_tick(watch, *rig.h.shared, s.pc->stats(), facts); });
  };
  RouteTick first;
  ASSERT_TRUE(eventually([&] {
    first = tick();
    return first.relayed.has_value();
  })) << "the host never selected a pair";
  ASSERT_EQ(first.log_lines.size(), 2u);
  EXPECT_TRUE(
      first.log_lines[0].starts_with("sesja sess-1: ICE wybrana para: lokalny host udp v4 127.0.0.1 <-> zdalny "
                                     "host udp v4 127.0.0.1; kandydaty lokalne {\"host\"}, zdalne {\"host\"}"))
      << first.log_lines[0];
  EXPECT_EQ(first.log_lines[1], "sesja sess-1: trasa bezposrednia");
  EXPECT_EQ(first.relayed, false);
  EXPECT_FALSE(first.connected);
  EXPECT_FALSE(first.cap_initial);
  EXPECT_FALSE(first.route.is_null());
  EXPECT_EQ(*first.stats_keys.find("ice_local"), json::Value(json::Array{json::Value("host")}));
  EXPECT_EQ(*first.stats_keys.find("force_relay"), json::Value(false));
  EXPECT_FALSE(first.stats_keys.find("relay_why"));
  EXPECT_TRUE(tick().log_lines.empty()) << "the same pair was logged again";
  facts.authorised = true;
  const auto admitted = tick();
  ASSERT_TRUE(admitted.connected);
  EXPECT_EQ(*admitted.connected->find("route"), admitted.route);
  EXPECT_FALSE(tick().connected) << "\"connected\" was journaled twice";
}

TEST(SessionStartup, AnOfferWithoutOpusOrAHostWithoutSoundGetsNoAudioTrack) {
  struct Case {
    bool opus;
    bool capture;
    bool playback;
    bool audio;
    bool voice;
  };
  for (const auto& c : {Case{true, true, true, true, true}, Case{true, true, false, true, false},
                        Case{true, false, true, false, false}, Case{false, true, true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "opus " << c.opus << ", capture " << c.capture << ", playback " << c.playback);
    Rig rig;
    rig.h.platform->sound_capture = c.capture;
    rig.h.platform->sound_playback = c.playback;
    TestViewer::Options o;
    o.opus = c.opus;
    TestViewer viewer(o);
    rig.start();
    auto offer = viewer.offer("sess-1");
    ASSERT_TRUE(offer);
    send(rig, *offer);
    ASSERT_EQ(rig.result(), "started");
    const auto [audio, voice] =
        rig.on_start([](SessionStart& s) { return std::pair(s.audio_track != nullptr, s.voice_possible); });
    EXPECT_EQ(audio, c.audio);
    EXPECT_EQ(voice, c.voice);
    const auto signals = rig.h.signal_messages();
    ASSERT_FALSE(signals.empty());
    const auto sdp = text_at(signal_data(signals[0]), "sdp", "sdp");
    EXPECT_EQ(sdp.find("opus/48000") != std::string::npos, c.audio) << sdp;
  }
}

TEST(SessionStartup, AHungCodecProbeDelaysOnlyToTheDeadlineAndRunsOncePerProcess) {
  std::latch release(1);
  std::atomic<int> codec_calls{0};
  auto probes = std::make_shared<EncoderProbes>();
  json::Value hq = json::Value::object();
  hq.add("hq", true);
  hq.add("codecs", json::Value::array()).push("h265");
  // Both sessions live until the probe is let go: the first one's pool thread is the probe's.
  std::vector<std::unique_ptr<Rig>> rigs;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Rig& rig = *rigs.emplace_back(std::make_unique<Rig>());
    rig.env.probes = probes;
    rig.env.probe_budget = 50ms;
    rig.h.platform->hw_codecs_probe = [&] {
      ++codec_calls;
      release.wait();
      return std::vector<capture::HwEncoderInfo>{{3840, 2160, capture::CodecProfile::H265Main}};
    };
    TestViewer::Options o;
    o.video = hq;
    TestViewer viewer(o);
    rig.start();
    auto offer = viewer.offer("sess-1");
    ASSERT_TRUE(offer);
    send(rig, *offer);
    ASSERT_EQ(rig.result(), "started");
    EXPECT_TRUE(has_log(SessionHarness::logs(), log::Level::warn,
                        "wykrywanie koderow (hw_codecs): brak odpowiedzi w 15 s - lacze w zwyklym trybie"));
    const auto signals = rig.h.signal_messages();
    ASSERT_FALSE(signals.empty());
    EXPECT_EQ(text_at(signal_data(signals[0]), "sdp", "type"), "answer");
    EXPECT_EQ(rig.on_start([](SessionStart& s) { return s.video.codec; }), capture::CodecProfile::H264High);
  }
  EXPECT_EQ(codec_calls.load(), 1) << "a second session started a second probe";
  release.count_down();
}

TEST(SessionStartup, WithoutHighQualityOnlyTheEncoderProbeRuns) {
  Rig rig;
  rig.h.platform->hw_encoder_probe = [] { return true; };
  json::Value caps = json::Value::object();
  caps.add("hq", false);
  caps.add("codecs", json::Value::array()).push("h265");
  TestViewer::Options o;
  o.video = caps;
  TestViewer viewer(o);
  rig.start();
  auto offer = viewer.offer("sess-1");
  ASSERT_TRUE(offer);
  send(rig, *offer);
  ASSERT_EQ(rig.result(), "started");
  EXPECT_EQ(rig.h.platform->hw_codecs_calls.load(), 0);
  EXPECT_EQ(rig.h.platform->hw_encoder_calls.load(), 1);
  EXPECT_TRUE(rig.on_start([](SessionStart& s) { return s.hw_encoder; }));
}

TEST(SessionStartup, ARelayOnlyHostGathersRelayCandidatesAndExplainsItsRoute) {
  if (!test::TurnServer::available()) GTEST_SKIP() << "turnserver is not installed";
  test::TestPki pki;
  test::TurnServer turn(pki);
  const std::string url = fmt::format("turn:127.0.0.1:{}?transport=udp", turn.port());
  Rig rig;
  rig.h.args.force_relay = true;
  rig.h.args.ice_servers = {{{url}, test::TurnServer::kUser, test::TurnServer::kPassword}};
  TestViewer viewer;
  rig.start();
  auto offer = viewer.offer("sess-1");
  ASSERT_TRUE(offer);
  send(rig, *offer);
  viewer.wire(rig.h.signal, rig.h.inbox_tx);
  ASSERT_EQ(rig.result(), "started");
  ASSERT_TRUE(viewer.wait_state(rtc::PeerConnectionState::connected, 30s)) << turn.log();

  EXPECT_TRUE(has_log(SessionHarness::logs(), log::Level::info,
                      "sesja sess-1: ICE start: serwery turn, tylko przekaznik (force_relay w ustawieniach tego "
                      "komputera)"));
  const auto received = viewer.received();
  ASSERT_GT(received.size(), 1u);
  for (std::size_t i = 1; i < received.size(); ++i) {
    const auto line = text_at(received[i], "candidate", "candidate");
    EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
  }

  RouteWatch watch;
  RouteFacts facts;
  facts.force_relay = true;
  auto tick = [&] {
    return rig.on_start([&](SessionStart& s) { return route_watch_tick(watch, *rig.h.shared, s.pc->stats(), facts); });
  };
  RouteTick first;
  ASSERT_TRUE(eventually(
      [&] {
        first = tick();
        return first.relayed.has_value();
      },
      20s));
  EXPECT_EQ(first.relayed, true);
  EXPECT_TRUE(first.cap_initial);
  ASSERT_EQ(first.log_lines.size(), 2u);
  EXPECT_EQ(first.log_lines[1],
            "sesja sess-1: trasa przez przekaznik (host_forced): ten komputer ma wlaczone \"zawsze przez przekaznik\" "
            "(force_relay)");
  for (const auto& t : {first, tick(), tick()}) EXPECT_EQ(*t.stats_keys.find("relay_why"), json::Value("host_forced"));
}

TEST(SessionCandidates, TheConnectionStateEndsTheSessionOnlyOnFailureOrClose) {
  struct Case {
    rtc::PeerConnectionState state;
    std::optional<std::string> reason;
    bool warning;
  };
  for (const auto& c : {Case{rtc::PeerConnectionState::connected, std::nullopt, false},
                        Case{rtc::PeerConnectionState::disconnected, std::nullopt, false},
                        Case{rtc::PeerConnectionState::failed, "failed", true},
                        Case{rtc::PeerConnectionState::closed, "closed", false}}) {
    const auto name = std::string(rtc::state_name(c.state));
    SCOPED_TRACE(name);
    SessionHarness h;
    h.build();
    SessionHarness::logs();
    connection_state_handler(*h.shared, c.state);
    const auto logs = SessionHarness::logs();
    EXPECT_TRUE(has_log(logs, log::Level::info, "sesja sess-1: stan WebRTC " + name));
    EXPECT_EQ(has_log(logs, log::Level::warn, "sesja sess-1: polaczenie WebRTC nieudane (ICE/DTLS)"), c.warning);
    const auto host = h.host_messages();
    if (c.reason) {
      ASSERT_EQ(host.size(), 1u);
      EXPECT_EQ(std::get<to_host::Ended>(host[0]).reason, *c.reason);
    } else {
      EXPECT_TRUE(host.empty());
    }
  }
}

TEST(SessionCandidates, LocalCandidatesWaitForTheAnswerThenGoOutAtOnceInOrder) {
  SessionHarness h;
  h.build();
  const std::vector<std::string> lines = {
      "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host",
      "candidate:2 1 udp 1694498815 203.0.113.5 5001 typ srflx raddr 127.0.0.1 rport 5000",
      "candidate:3 1 udp 16777215 198.51.100.7 5002 typ relay raddr 203.0.113.5 rport 5001",
      "candidate:4 1 udp 1 10.0.0.1 5003 typ wrong"};
  local_candidate_handler(*h.shared, {lines[0], "0", 0});
  local_candidate_handler(*h.shared, {"", "0", 0});
  EXPECT_TRUE(h.signal_messages().empty()) << "a candidate left before the answer";
  local_candidate_handler(*h.shared, {lines[1], "0", 0});
  EXPECT_EQ(candidate_queue_close(*h.shared).size(), 2u);
  local_candidate_handler(*h.shared, {lines[2], "0", 0});
  local_candidate_handler(*h.shared, {lines[3], "0", 0});
  std::vector<std::string> sent;
  for (const auto& m : h.signal_messages()) sent.push_back(text_at(signal_data(m), "candidate", "candidate"));
  EXPECT_EQ(sent, lines);
  const auto types = h.shared->candidates.copy().types;
  EXPECT_EQ(types.local, (std::set<std::string>{"host", "relay", "srflx"}));
  EXPECT_TRUE(has_log(SessionHarness::logs(), log::Level::debug, "sesja sess-1: ICE kandydat lokalny: nieczytelny"));
}

TEST(SessionCandidates, TheIceLineNamesEveryUrlSchemeAndTheRoutePolicy) {
  const std::vector<IceServer> servers = {{{"turn:1.2.3.4:3478?transport=udp", "turns:relay.example:443"}, "u", "p"},
                                          {{"stun:1.2.3.4:3478"}, "", ""}};
  EXPECT_EQ(ice_start_line("s", servers, false), "sesja s: ICE start: serwery turn+turns+stun, wszystkie trasy");
  EXPECT_EQ(
      ice_start_line("s", servers, true),
      "sesja s: ICE start: serwery turn+turns+stun, tylko przekaznik (force_relay w ustawieniach tego komputera)");
  EXPECT_EQ(ice_start_line("s", {}, false), "sesja s: ICE start: serwery , wszystkie trasy");
}

TEST(SessionCandidates, ResolvingServerNamesKeepsWhatResolvesAndSkipsTheRest) {
  SessionHarness h;
  auto out = std::make_shared<util::Guarded<std::vector<std::string>>>();
  ASSERT_TRUE(
      h.run(resolve_hosts_task({"127.0.0.1:3478", "127.0.0.1:no-such-port", "no-port", "[::1]:3478"}, out, 3s)));
  const auto addrs = out->copy();
  EXPECT_EQ(addrs, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace pontra::session
