// The journal feed and the recordings of a host session over the session harness with a manual clock; the host's
// recording writes real files from our H.264 encoder, read back by ffprobe.
#include "engine/session/recording_step.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/media/h264_stream.hpp"
#include "engine/session/perm_change.hpp"
#include "engine/session/readers.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/run_program.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"
#include "support/tool_output.hpp"

namespace pontra::session {
namespace {

using pontra::test::tool_output;

using namespace std::chrono_literals;

struct Recording : ::testing::Test {
  void build(bool help = false) {
    h.platform->displays = {ScreenInfo{0, 2560, 1440, "DP-1", false, true}};
    h.platform->capture_ok = true;
    h.args.help = help;
    h.build();
  }
  void make(bool recording_perm) {
    build();
    SessionStart start;
    start.video.codec = capture::CodecProfile::H264ConstrainedBaseline;
    start.start_rate = 3000000;
    st.emplace(h.shared, std::move(start), h.clock.now());
    session_cmd::Authorize auth;
    auth.perm.input = true;
    auth.perm.recording = recording_perm;
    admit(*st, auth, CapsProbe{});
    st->outbox.clear();
    video().key_request.store(false);
  }
  media::VideoShared& video() { return *st->video.shared; }
  // The messages of the outbox with tag `tag`, as JSON text, and the outbox emptied.
  std::vector<std::string> sent(std::string_view tag) {
    std::vector<std::string> out;
    for (const auto& m : std::exchange(st->outbox, {})) {
      auto text = host_msg_json(m);
      if (text.find(fmt::format(R"("t":"{}")", tag)) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  template <class T>
  std::vector<T> host_of() {
    std::vector<T> out;
    for (auto& m : h.host_messages())
      if (auto* t = std::get_if<T>(&m)) out.push_back(std::move(*t));
    return out;
  }
  void viewer(bool on) { (void)loop_command(*st, session_cmd::Recording{on}, h.clock.now()); }
  void host_start(const std::string& name = "host") {
    (void)loop_command(*st, session_cmd::HostRecording{session_cmd::RecordingTarget{h.dir / "rec", name}},
                       h.clock.now());
  }
  void host_stop() { (void)loop_command(*st, session_cmd::HostRecording{}, h.clock.now()); }
  void withdraw_recording() {
    Perm p = st->perm;
    p.recording = false;
    perm_change(*st, p);
  }
  // The entry sizes of each journal batch sent.
  std::vector<std::vector<std::size_t>> batches(std::vector<HostMsg> out) {
    std::vector<std::vector<std::size_t>> sizes;
    for (const auto& m : out) {
      const auto& v = std::get<host_msg::Json>(m).value;
      EXPECT_EQ(*v.find("t")->as_string(), "journal");
      EXPECT_EQ(*v.find("session")->as_string(), h.shared->session_id);
      auto& batch = sizes.emplace_back();
      for (const auto& e : *v.find("entries")->if_array()) batch.push_back(json::write(e).size());
    }
    return sizes;
  }

  test::SessionHarness h;
  std::optional<LoopState> st;
};

json::Value numbered(int i) {
  json::Value v = json::Value::object();
  v.add("i", i);
  return v;
}

// An entry whose compact text is exactly `bytes` long.
json::Value entry_of(std::size_t bytes) {
  json::Value e = json::Value::object();
  e.add("k", "x");
  e.add("p", "");
  const std::size_t base = json::write(e).size();
  *e.find("p") = json::Value(std::string(bytes - base, 'a'));
  return e;
}

TEST_F(Recording, JournalKeepsTheFirst256UnwatchedThenFeedsEveryEntry) {
  build();
  for (int i = 0; i < 300; ++i) journal_event(*h.shared, "note", numbered(i));
  std::vector<HostMsg> out;
  journal_watch_send(*h.shared, out);
  EXPECT_TRUE(out.empty()) << "nobody watches yet";

  h.shared->perm->set(Perm{});
  reader_take(*h.shared, ReaderChannel::control, R"({"t":"journal_watch","on":true})");
  for (int i = 300; i < 305; ++i) journal_event(*h.shared, "note", numbered(i));
  journal_watch_send(*h.shared, out);
  std::vector<std::int64_t> seen;
  for (const auto& m : out)
    for (const auto& e : *std::get<host_msg::Json>(m).value.find("entries")->if_array())
      if (const auto* i = e.find("i")) seen.push_back(*i->as_i64());
  ASSERT_EQ(seen.size(), 261u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[255], 255);
  EXPECT_EQ(seen[256], 300) << "what came while nobody watched past the first 256 is gone";
  EXPECT_EQ(seen.back(), 304);

  out.clear();
  journal_watch_send(*h.shared, out);
  EXPECT_TRUE(out.empty()) << "the queue was emptied";
}

TEST_F(Recording, JournalBatchesStayWithin30000BytesAndNeverSplitAnEntry) {
  build();
  struct Case {
    std::vector<std::size_t> entries;
    std::vector<std::vector<std::size_t>> batches;
  };
  const std::vector<Case> cases = {
      {{10000, 15000, 6000}, {{10000, 15000}, {6000}}},
      {{40000}, {{40000}}},
      {{100, 40000, 100}, {{100}, {40000}, {100}}},
      {{15000, 15000}, {{15000, 15000}}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(h.shared->journal_mu);
      h.shared->journal->watch = true;
      for (auto n : c.entries) h.shared->journal->watch_buffer.push_back(entry_of(n));
    }
    std::vector<HostMsg> out;
    journal_watch_send(*h.shared, out);
    EXPECT_EQ(batches(std::move(out)), c.batches) << c.entries.size() << " entries";
  }
}

TEST_F(Recording, WithheldJournalStaysUnwatched) {
  build(/*help=*/true);
  h.shared->perm->set(Perm{});
  journal_event(*h.shared, "note", numbered(0));
  reader_take(*h.shared, ReaderChannel::control, R"({"t":"journal_watch","on":true})");
  std::vector<HostMsg> out;
  journal_watch_send(*h.shared, out);
  EXPECT_TRUE(out.empty());
  std::lock_guard lock(h.shared->journal_mu);
  EXPECT_FALSE(h.shared->journal->watch);
}

TEST_F(Recording, ViewerRecordingWithoutThePermissionIsDeniedAndNotReported) {
  make(/*recording_perm=*/false);
  viewer(true);
  EXPECT_EQ(sent("recording"),
            std::vector<std::string>{R"({"t":"recording","on":false,"accepted":false,"reason":"denied"})"});
  EXPECT_FALSE(video().key_request.load());
  EXPECT_FALSE(st->video.quality.auto_limit());
  viewer(false);
  EXPECT_EQ(sent("recording"), std::vector<std::string>{R"({"t":"recording","on":false,"accepted":true})"});
  EXPECT_TRUE(host_of<to_host::Recording>().empty());
  bool logged = false;
  for (const auto& r : h.logs()) logged |= r.message == "sesja sess-1: nagrywanie - odmowa (brak uprawnienia)";
  EXPECT_TRUE(logged);
}

TEST_F(Recording, ViewerRecordingAsksOneKeyFrameASecondAndReportsOnce) {
  make(/*recording_perm=*/true);
  (void)st->timers.second.take(h.clock.now());
  viewer(true);
  EXPECT_EQ(sent("recording"), std::vector<std::string>{R"({"t":"recording","on":true,"accepted":true})"});
  EXPECT_TRUE(video().key_request.exchange(false));
  EXPECT_EQ(st->video.quality.auto_limit(), 2666667u) << "1.5 Mbit/s scaled to 2560 × 1440";
  EXPECT_TRUE(st->timers.second.ready(h.clock.now())) << "the statistics tick applies the limit at once";

  h.clock.advance(900ms);
  viewer(true);
  EXPECT_EQ(sent("recording").size(), 1u);
  EXPECT_FALSE(video().key_request.load()) << "within a second of the last request";
  h.clock.advance(100ms);
  viewer(true);
  EXPECT_TRUE(video().key_request.load());

  viewer(false);
  EXPECT_FALSE(st->video.quality.auto_limit());
  const auto reports = host_of<to_host::Recording>();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].from_id, h.shared->peer_id);
  EXPECT_TRUE(reports[0].on);
  EXPECT_FALSE(reports[1].on);
  loop_flush_journal(*st);
  EXPECT_EQ(h.journal_entries("recording").size(), 4u) << "every accepted answer is on the timeline";
}

TEST_F(Recording, WithdrawingThePermissionRevokesOnlyAReportedRecording) {
  struct Case {
    const char* name;
    bool viewer_on;
    bool host_on;
    std::vector<std::string> sent;
    std::size_t reports;
    bool limit;
  };
  const std::string revoked = R"({"t":"recording","on":false,"accepted":false,"reason":"revoked"})";
  const std::vector<Case> cases = {
      {"nobody records", false, false, {}, 0, false},
      {"viewer records", true, false, {revoked}, 1, false},
      {"the host records too", true, true, {revoked}, 1, true},
  };
  make(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Perm p = st->perm;
    p.recording = true;
    perm_change(*st, p);
    if (c.viewer_on) viewer(true);
    if (c.host_on) host_start();
    st->outbox.clear();
    (void)h.host_messages();
    withdraw_recording();
    EXPECT_EQ(sent("recording"), c.sent);
    const auto reports = host_of<to_host::Recording>();
    ASSERT_EQ(reports.size(), c.reports);
    if (c.reports) {
      EXPECT_FALSE(reports[0].on);
    }
    EXPECT_EQ(st->video.quality.auto_limit().has_value(), c.limit);
    EXPECT_FALSE(st->viewer_recording_reported);
    if (c.host_on) {
      EXPECT_TRUE(video().tap_attached()) << "the host's recording goes on";
    }
    host_stop();
    viewer(false);
  }
}

TEST_F(Recording, HostRecordingStartsOnceKeysAFrameAndWritesAPlayableFile) {
  make(true);
  viewer(true);
  video().key_request.store(false);
  st->outbox.clear();
  (void)h.host_messages();

  host_start();
  EXPECT_EQ(sent("host_recording"), std::vector<std::string>{R"({"t":"host_recording","on":true})"});
  EXPECT_TRUE(video().key_request.load()) << "even right after the viewer's request";
  auto starts = host_of<to_host::HostRecording>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].on);
  EXPECT_TRUE(starts[0].files.empty());

  host_start("second");
  EXPECT_TRUE(sent("host_recording").empty());
  EXPECT_TRUE(host_of<to_host::HostRecording>().empty());

  // The encoder thread's frames as the tap gets them.
  media::test::RampEncoder enc(160, 120);
  ASSERT_TRUE(enc.ok());
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) {
    video().tap_send(enc.next(i == 0), t0 + i * 33ms);
    // The channel holds 120: nothing here may be dropped.
  }
  viewer(false);
  EXPECT_TRUE(st->video.quality.auto_limit()) << "the host still records";
  host_stop();
  EXPECT_FALSE(video().tap_attached());
  EXPECT_FALSE(st->video.quality.auto_limit());
  EXPECT_EQ(sent("host_recording"), std::vector<std::string>{R"({"t":"host_recording","on":false})"});

  std::optional<to_host::HostRecording> end;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (auto& m : host_of<to_host::HostRecording>()) end = m;
        return end.has_value();
      },
      30s));
  EXPECT_FALSE(end->on);
  ASSERT_EQ(end->files, std::vector<std::string>{(h.dir / "rec" / "host.mp4").string()});
  loop_flush_journal(*st);
  std::vector<bool> host_entries;
  for (const auto& e : h.journal_entries("recording"))
    if (e.find("by")) host_entries.push_back(*e.find("on")->as_bool());
  EXPECT_EQ(host_entries, (std::vector<bool>{true, false}));

  auto packets =
      tool_output({"ffprobe", "-v", "error", "-show_entries", "packet=flags", "-of", "csv=p=0", end->files[0]});
  ASSERT_TRUE(packets);
  std::istringstream lines(*packets);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += !line.empty();
  EXPECT_EQ(count, kFrames);
}

}  // namespace
}  // namespace pontra::session
