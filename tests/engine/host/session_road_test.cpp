#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "crypto/identity.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/util/json_writer.hpp"
#include "session_road.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {
namespace {

using pontra::test::eventually;
using pontra::test::file_open_here;

TEST(HostSessionRoad, AnIncomingRequestStartsASessionThatTheHostEndsWhole) {
  SessionRoad road;
  const std::string id = road.connect_viewer("b");
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  auto record = road.record_of(id);
  ASSERT_FALSE(record.expired()) << "no session task started";
  std::optional<std::filesystem::path> journal;
  if (auto s = record.lock()) {
    ASSERT_TRUE(s->port_mapping) << "the session did not get the reserved port";
    EXPECT_EQ(s->port_mapping->port(), road.port);
    EXPECT_EQ(s->peer_id.size(), 9u);
    session::journal_event(*s, "note", json::Value::object());
    std::lock_guard lock(s->journal_mu);
    journal = s->journal->path;
  }
  EXPECT_TRUE(road.port_in_use());

  road.h.handle().send(cmd::End{id});
  const auto ended = wait_event<event::SessionEnded>(road.h);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session, id);
  // The record's last reference may still be going on the session's thread when the weak one expires.
  EXPECT_TRUE(eventually([&] { return record.expired(); })) << "the session's record outlived its end";
  EXPECT_TRUE(eventually([&] { return !road.port_in_use(); })) << "the lease outlived the session";
  ASSERT_TRUE(journal);
  EXPECT_TRUE(eventually([&] { return !file_open_here(*journal); })) << "the journal stayed open";
  std::ifstream in(*journal);
  std::string header;
  ASSERT_TRUE(std::getline(in, header)) << "the journal was not written";
  EXPECT_NE(header.find(R"("peer_name":"Technik")"), std::string::npos) << header;

  // The next session may lease the freed port.
  const std::string next = road.connect_viewer("c");
  ASSERT_FALSE(next.empty());
  auto second = road.record_of(next);
  ASSERT_FALSE(second.expired());
  if (auto s = second.lock()) {
    EXPECT_TRUE(s->port_mapping);
  }

  // A host that stops ends the sessions it still has.
  EXPECT_TRUE(road.h.shutdown(15s));
  EXPECT_TRUE(eventually([&] { return second.expired(); })) << "a session outlived its host";
  EXPECT_TRUE(eventually([&] { return !road.port_in_use(); }));
}

TEST(HostSessionRoad, AnOfferThroughTheServerGetsTheSignedAnswerAndIceConnects) {
  SessionRoad road;
  pontra::test::TestViewer viewer;
  const std::string id = road.connect_viewer_with(std::string(64, 'd'), viewer.public_key());
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  ASSERT_TRUE(road.host_pub);
  auto& ws = *road.viewers.back();
  auto signal = [&](const json::Value& data) { return road.signal(id, data); };
  // The host forwards signalling only to a session it has started.
  ASSERT_FALSE(road.record_of(id).expired()) << "no session task started";
  auto offer = viewer.offer(id);
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(signal(*offer));

  // The host's answer comes back through the server; the viewer's candidates go the other way. A read that
  // times out drops the test client's connection (the host would hear the viewer gone), so only frames that must
  // come are read, with a generous limit: the answer and one of the candidates the host trickles, with which the
  // viewer checks the host itself instead of relying on the host's checks alone (which may come before the answer
  // has reached the viewer).
  for (bool candidate = false; !viewer.answer() || !candidate;) {
    auto frame = ws.receive_kind("signal", 10s);
    ASSERT_TRUE(frame) << (viewer.answer() ? "no candidate of the host's: " : "no answer: ") << frame.error().message;
    const auto* data = frame->find("data");
    ASSERT_TRUE(data);
    candidate = candidate || data->find("candidate") != nullptr;
    auto delivered = viewer.deliver(*data);
    EXPECT_TRUE(delivered) << delivered.error().message;
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < until) {
    for (const auto& c : viewer.take_signals()) ASSERT_TRUE(signal(c));
    connected = viewer.wait_state(rtc::PeerConnectionState::connected, 50ms);
  }
  std::string seen;
  for (auto st : viewer.states()) seen += std::string(rtc::state_name(st)) + " ";
  ASSERT_TRUE(connected) << "ICE did not connect through the signalling road; the viewer's states: " << seen;
  const auto answer = viewer.answer();
  ASSERT_TRUE(answer);
  const auto* sdp = answer->find("sdp");
  ASSERT_TRUE(sdp && sdp->find("sdp") && sdp->find("sdp")->if_string());
  EXPECT_TRUE(crypto::verify_dtls_binding(std::nullopt, *road.host_pub, id, "host", *sdp->find("sdp")->if_string(),
                                          identity::dtls_binding_fields(answer->find("dtls_sig"))))
      << "the answer is not signed by the key the server named for the host";
  EXPECT_TRUE(road.h.shutdown(15s));
}

TEST(HostSessionRoad, AnAdmittedViewerGetsItsGrantThenTheSummaryByeAndClose) {
  SessionRoad road;
  (void)pontra::test::LogCapture::get().take();
  pontra::test::TestViewer viewer;
  const std::string id = road.connect_viewer_with(std::string(64, 'e'), viewer.public_key());
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  auto record = road.record_of(id);
  ASSERT_FALSE(record.expired()) << "no session task started";
  const auto offer = road.offer_and_open(viewer, id);
  ASSERT_TRUE(offer);

  // The viewer's hello on "control" reaches the host, which asks at the computer.
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"hello","password":"","pake":false,"name":"Technik","win":"w-1"})"));
  const auto asked = wait_event<event::IncomingRequest>(road.h);
  ASSERT_TRUE(asked) << "the host did not ask at the computer";
  EXPECT_EQ(asked->session, id);
  const auto hellos = road.hellos_seen();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].session, id);
  EXPECT_EQ(hellos[0].offer_fp, crypto::normalize_fingerprints(*offer->find("sdp")->find("sdp")->if_string()));
  EXPECT_EQ(hellos[0].answer_fp,
            crypto::normalize_fingerprints(*viewer.answer()->find("sdp")->find("sdp")->if_string()));
  EXPECT_EQ(hellos[0].device_key, std::optional<std::string>(viewer.public_key()));
  EXPECT_EQ(hellos[0].name, "w-1");
  road.h.settle();
  session::Perm perm;
  perm.input = true;
  road.h.handle().send(cmd::Accept{id, perm});

  // "waiting" may come first, while the host asks at the computer.
  auto texts = viewer.control_texts();
  for (const auto until_caps = std::chrono::steady_clock::now() + 10s;
       std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind(R"({"t":"caps")", 0) == 0; }) &&
       std::chrono::steady_clock::now() < until_caps;)
    texts = viewer.control_texts(texts.size() + 1, 100ms);
  const auto granted = std::find_if(texts.begin(), texts.end(),
                                    [](const std::string& t) { return t.rfind(R"({"t":"auth_ok")", 0) == 0; });
  auto all = [&] {
    std::string out;
    for (const auto& r : pontra::test::LogCapture::get().take()) out += "LOG " + r.target + ": " + r.message + "\n";
    for (const auto& t : texts) out += t + "\n";
    return out;
  };
  ASSERT_TRUE(granted != texts.end() && texts.end() - granted >= 3) << "the grant did not arrive whole: " << all();
  EXPECT_EQ(granted[1].rfind(R"({"t":"clip_policy")", 0), 0u) << granted[1];
  EXPECT_EQ(granted[2].rfind(R"({"t":"caps","v":1)", 0), 0u) << granted[2];

  // After the admission a chat of the viewer reaches the host's "chat" event.
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"chat","text":"dzien dobry"})"));
  const auto chat = wait_event<event::Chat>(road.h);
  ASSERT_TRUE(chat) << "the chat did not reach the host";
  EXPECT_EQ(chat->session, id);
  EXPECT_EQ(chat->text, "dzien dobry");
  texts = viewer.control_texts();

  const std::size_t before_end = texts.size();
  road.h.handle().send(cmd::End{id});
  const auto at_end = viewer.texts_until_bye(before_end, 10s);
  // Other messages of the running session may come first; the end is the summary, then "bye".
  ASSERT_GE(at_end.size(), 2u) << "the end did not reach the viewer: " << all();
  const std::string& summary_text = at_end[at_end.size() - 2];
  auto summary = json::parse(summary_text);
  ASSERT_TRUE(summary) << summary_text;
  EXPECT_TRUE(summary->find("duration_s")) << summary_text;
  auto bye = json::parse(at_end.back());
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->find("t")->as_string(), std::optional<std::string_view>("bye"));
  EXPECT_FALSE(bye->find("reason")->as_string().value_or("").empty());
  EXPECT_TRUE(viewer.wait_control_closed(10s) || viewer.wait_state(rtc::PeerConnectionState::closed, 1ms) ||
              viewer.wait_state(rtc::PeerConnectionState::disconnected, 10s))
      << "the connection was not closed";

  bool ended = false;
  std::optional<event::SessionSummary> summary_event;
  const auto events_until = std::chrono::steady_clock::now() + 10s;
  while ((!ended || !summary_event) && std::chrono::steady_clock::now() < events_until) {
    if (auto ev = road.h.next_event(100ms)) {
      if (auto* e = std::get_if<event::SessionEnded>(&*ev); e && e->session == id) ended = true;
      if (auto* e = std::get_if<event::SessionSummary>(&*ev); e && e->session == id) summary_event = *e;
    }
  }
  EXPECT_TRUE(ended);
  ASSERT_TRUE(summary_event);
  EXPECT_EQ(json::write(summary_event->summary), json::write(*summary));
  EXPECT_TRUE(road.h.shutdown(15s));
}

// The viewer claims one key, but its offer's statement is signed by another: the session ends before any hello
// can reach the host's admission, so no trusted path ever sees the claimed key.
TEST(HostSessionRoad, AnOfferSignedByAnotherKeyThanTheClaimedOneEndsTheSessionBeforeAnyHello) {
  SessionRoad road;
  pontra::test::TestViewer viewer;
  pontra::test::TestViewer impostor;
  const std::string id = road.connect_viewer_with(std::string(64, 'f'), viewer.public_key());
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  ASSERT_FALSE(road.record_of(id).expired()) << "no session task started";
  auto offer = viewer.offer(id, &impostor.key());
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(road.signal(id, *offer));
  const auto ended = wait_event<event::SessionEnded>(road.h, 20s);
  ASSERT_TRUE(ended) << "the session went on after a statement by another key";
  EXPECT_EQ(ended->session, id);
  EXPECT_TRUE(road.hellos_seen().empty());
}

}  // namespace
}  // namespace pontra::host::test
