#include "engine/summary/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/clock.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::summary {
namespace {

using namespace std::chrono_literals;

json::Value parse(std::string_view text) { return json::parse(text).value(); }
std::string text(const json::Value& v) { return json::write(v); }

// A statistics record with the given members; w and h default to a full-HD picture.
json::Value stats(std::string_view members = "") {
  std::string t = R"({"w":1920,"h":1080,"mode":"video","encoder":"enc-a")";
  if (!members.empty()) t += ",";
  t += members;
  return parse(t + "}");
}

class Recorder : public ::testing::Test {
 protected:
  util::ManualClock clock;
  SummaryRecorder rec{clock};

  // One raw sample per call: the clock moves on five seconds first.
  void sample(const json::Value& s) {
    clock.advance(5s);
    rec.media_stats_entry(s, 2560, 1440);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : rec.timeline()) out.emplace_back(*e.find("kind")->if_string());
    return out;
  }
};

TEST_F(Recorder, OffsetsAreTenthsOfSecondsSinceTheStart) {
  rec.timeline_event("a", nullptr);
  clock.advance(1250ms);
  rec.timeline_event("b", nullptr);
  clock.advance(1740ms);  // 2.99 s
  rec.timeline_event("c", nullptr);
  clock.advance(10ms);
  rec.timeline_event("d", nullptr);
  ASSERT_EQ(rec.timeline().size(), 4u);
  EXPECT_EQ(text(rec.timeline()[0]), R"({"kind":"a","t_s":0.0})");
  EXPECT_EQ(text(rec.timeline()[1]), R"({"kind":"b","t_s":1.3})");
  EXPECT_EQ(text(rec.timeline()[2]), R"({"kind":"c","t_s":3.0})");
  EXPECT_EQ(text(rec.timeline()[3]), R"({"kind":"d","t_s":3.0})");

  util::ManualClock c2;
  SummaryRecorder r2(c2);
  c2.advance(1240ms);
  r2.timeline_event("x", nullptr);
  EXPECT_EQ(text(r2.timeline()[0]), R"({"kind":"x","t_s":1.2})");
  EXPECT_EQ(r2.started_ms(), 1'700'000'000'000u);
}

TEST_F(Recorder, DataJoinsTheEntryAndThePendingEventKeepsItUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", R"({"kind":"k","t_s":0.0})"},
      {"12", R"({"kind":"k","t_s":0.0})"},
      {"null", R"({"kind":"k","t_s":0.0})"},
      {"[1,2]", R"({"kind":"k","t_s":0.0})"},
      {R"({"id":7})", R"({"id":7,"kind":"k","t_s":0.0})"},
      {R"({"kind":"other","z":true})", R"({"kind":"other","t_s":0.0,"z":true})"},
      {R"({"t_s":"late","a":1})", R"({"a":1,"kind":"k","t_s":"late"})"},
  };
  for (const auto& [data, entry] : cases) {
    rec.timeline_event("k", parse(data));
    // The entry is held in the order it is written.
    EXPECT_EQ(json::write(rec.timeline_entry(rec.timeline_size() - 1), json::Style::compact, json::KeyOrder::as_built),
              entry)
        << data;
  }
  const auto pending = rec.take_pending();
  ASSERT_EQ(pending.size(), std::size(cases));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].kind, "k");
    EXPECT_EQ(pending[i].data, parse(cases[i].first)) << i;
  }
  EXPECT_TRUE(rec.take_pending().empty());
}

TEST_F(Recorder, StampedEventsLandInOffsetOrderAfterEqualOnes) {
  const std::uint64_t start = rec.started_ms();
  rec.timeline_event("a", nullptr);  // 0.0
  clock.advance(2s);
  rec.timeline_event("b", nullptr);  // 2.0
  rec.timeline_event_at(start - 5000, "before", nullptr);
  rec.timeline_event_at(start + 2049, "tie", nullptr);  // 2.0
  rec.timeline_event_at(start + 1940, "between", nullptr);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"a", "before", "between", "b", "tie"}));
  EXPECT_EQ(text(rec.timeline()[1]), R"({"kind":"before","t_s":0.0})");
  EXPECT_EQ(text(rec.timeline()[2]), R"({"kind":"between","t_s":1.9})");
  // Stamped events are not journalled.
  EXPECT_EQ(rec.take_pending().size(), 2u);

  // A stamp ahead of the monotonic offsets leaves a later "now" event out of order until the next stamp sorts.
  rec.timeline_event_at(start + 60000, "ahead", nullptr);
  rec.timeline_event("now", nullptr);  // 2.0
  EXPECT_EQ(kinds().back(), "now");
  rec.timeline_event_at(start + 1000, "one", nullptr);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"a", "before", "one", "between", "b", "tie", "now", "ahead"}));
}

// Appending every entry and sorting stably after each stamped one gives the same timeline.
TEST_F(Recorder, ManyStampedEventsMatchAStableSort) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> offset_ms(-2000, 40000);
  std::uniform_int_distribution<int> pick(0, 9);
  struct Ref {
    double key;
    int id;
  };
  std::vector<Ref> reference;
  for (int id = 0; id < 20000; ++id) {
    const int p = pick(gen);
    if (p == 0) {
      clock.advance(7ms);
      rec.timeline_event("now", json::Object{{"id", id}});
      // Numeric offsets only; the entry keeps the tenths since the start.
      reference.push_back({*rec.timeline_entry(rec.timeline_size() - 1).find("t_s")->as_f64(), id});
    } else if (p == 1) {
      // An integer "t_s" counts by its value, a text as 0.
      const bool integer = pick(gen) < 5;
      json::Object data{{"id", id}};
      data.emplace_back("t_s", integer ? json::Value(3) : json::Value("x"));
      rec.timeline_event("now", json::Value(std::move(data)));
      reference.push_back({integer ? 3.0 : 0.0, id});
    } else {
      const std::int64_t at = static_cast<std::int64_t>(rec.started_ms()) + offset_ms(gen);
      rec.timeline_event_at(static_cast<std::uint64_t>(at), "at", json::Object{{"id", id}});
      const std::int64_t d = std::max<std::int64_t>(at - static_cast<std::int64_t>(rec.started_ms()), 0);
      const double t = std::round(static_cast<double>(d) / 100.0) / 10.0;
      reference.push_back({t, id});
    }
  }
  rec.timeline_event_at(rec.started_ms(), "last", json::Object{{"id", 20000}});
  reference.push_back({0.0, 20000});
  std::ranges::stable_sort(reference, {}, &Ref::key);
  ASSERT_EQ(rec.timeline_size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    ASSERT_EQ(*rec.timeline_entry(i).find("id")->as_i64(), reference[i].id) << i;
  }
}

TEST_F(Recorder, RouteChangesAreEventsAfterTheFirst) {
  rec.route_entry(nullptr);
  EXPECT_TRUE(rec.route().is_null());
  rec.route_entry(parse(R"({"kind":"direct","rtt":[1,2]})"));
  rec.route_entry(parse(R"({"kind":"direct","rtt":[1,2]})"));
  EXPECT_TRUE(rec.timeline().empty());
  rec.route_entry(parse(R"({"kind":"relay","rtt":[1,2]})"));
  rec.route_entry(nullptr);
  EXPECT_EQ(rec.route(), parse(R"({"kind":"relay","rtt":[1,2]})"));
  ASSERT_EQ(rec.timeline().size(), 1u);
  // The route's own "kind" member joins the entry as any data member does.
  EXPECT_EQ(text(rec.timeline()[0]), R"({"kind":"relay","rtt":[1,2],"t_s":0.0})");
  const auto pending = rec.take_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "route");
  EXPECT_EQ(pending[0].data, parse(R"({"kind":"relay","rtt":[1,2]})"));
}

TEST_F(Recorder, StreamChangesAndTheFiveSecondGate) {
  rec.media_stats_entry(stats(), 2560, 1440);
  ASSERT_EQ(rec.timeline().size(), 1u);
  EXPECT_EQ(
      text(rec.timeline()[0]),
      R"({"encoder":"enc-a","h":1080,"kind":"stream","mode":"video","src_h":1440,"src_w":2560,"t_s":0.0,"w":1920})");
  EXPECT_EQ(rec.times().size(), 1u);

  clock.advance(1s);
  rec.media_stats_entry(stats(), 2560, 1440);
  EXPECT_EQ(rec.timeline().size(), 1u);
  EXPECT_EQ(rec.times().size(), 1u);
  clock.advance(3999ms);
  rec.media_stats_entry(stats(), 2560, 1440);
  EXPECT_EQ(rec.times().size(), 1u);
  clock.advance(1ms);  // 5.0 s after the first sample
  rec.media_stats_entry(stats(), 2560, 1440);
  EXPECT_EQ(rec.times(), (std::vector<double>{0.0, 5.0}));

  rec.media_stats_entry(parse(R"({"w":0,"h":0,"mode":"video","encoder":"enc-a"})"), 2560, 1440);
  EXPECT_EQ(rec.timeline().size(), 1u);
  EXPECT_EQ(rec.stream()->w, 0u);
  rec.media_stats_entry(stats(), 2560, 1440);
  EXPECT_EQ(rec.timeline().size(), 2u);
  rec.media_stats_entry(parse(R"({"w":1920,"h":1080,"mode":"video","encoder":"enc-b"})"), 2560, 1440);
  EXPECT_EQ(rec.timeline().size(), 3u);
  rec.media_stats_entry(parse(R"({"w":1920,"h":1080,"mode":"video","encoder":"enc-b"})"), 1920, 1080);
  EXPECT_EQ(rec.timeline().size(), 4u);
  EXPECT_EQ(rec.take_pending().size(), 4u);
  EXPECT_EQ(rec.times().size(), 2u);
}

TEST_F(Recorder, StatisticsRecordNumbersAndTexts) {
  const std::pair<const char*, std::uint64_t> widths[] = {
      {"-5", 0}, {R"("1920")", 0}, {"1919.7", 1919}, {"null", 0}, {"1e30", 18446744073709551615ULL}, {"640", 640},
  };
  for (const auto& [w, out] : widths) {
    rec.media_stats_entry(parse(std::string(R"({"h":2,"mode":3,"w":)") + w + "}"), 1, 1);
    EXPECT_EQ(rec.stream()->w, out) << w;
    EXPECT_EQ(rec.stream()->mode, "");
    EXPECT_EQ(rec.stream()->encoder, "");
  }

  util::ManualClock c2;
  SummaryRecorder r2(c2);
  r2.media_stats_entry(stats(R"("fps":29.97,"bitrate":2345600,"loss":0.0125)"), 2560, 1440);
  const auto s = r2.session_summary("s");
  EXPECT_EQ(text(*s.find("samples")),
            R"({"fps":[30.0],"h":[1080.0],"kbps":[2346.0],"loss_pct":[1.3],"rtt_ms":[null],"t":[0.0],"w":[1920.0]})");
  EXPECT_TRUE(s.find("stats")->find("rtt_ms")->is_null());
}

TEST_F(Recorder, ThinningHalvesTheListsAndDoublesTheWindow) {
  // fps alternates 30 and 29; rtt only on even samples, loss never.
  for (int i = 0; i < 721; ++i) {
    sample(i % 2 == 0 ? stats(R"("fps":30,"rtt_ms":40)") : stats(R"("fps":29)"));
    ASSERT_LE(rec.times().size(), max_points);
  }
  EXPECT_EQ(rec.times().size(), 361u);
  EXPECT_EQ(rec.window_size(), 2u);
  EXPECT_EQ(rec.times()[0], 5.0);
  EXPECT_EQ(rec.times()[1], 15.0);
  EXPECT_EQ(rec.times()[360], 3605.0);  // the unpaired last point stays
  EXPECT_EQ(rec.series(0)[0], 29.5);
  EXPECT_EQ(rec.series(0)[360], 30.0);
  EXPECT_EQ(rec.series(2)[0], 40.0);
  EXPECT_FALSE(rec.series(3)[0].has_value());
  for (std::size_t m = 0; m < measure_count; ++m) EXPECT_EQ(rec.series(m).size(), 361u);

  // Each new point now averages two raw samples.
  sample(stats(R"("fps":10)"));
  EXPECT_EQ(rec.times().size(), 361u);
  EXPECT_EQ(rec.window_fill(), 1u);
  sample(stats(R"("fps":11)"));
  EXPECT_EQ(rec.times().size(), 362u);
  EXPECT_EQ(rec.times().back(), 3610.0);
  EXPECT_EQ(rec.series(0).back(), 10.5);
  EXPECT_EQ(*rec.session_summary("s").find("sample_every_s"), json::Value(10));
}

TEST_F(Recorder, PartlyFilledWindowBecomesTheLastPoint) {
  while (rec.window_size() < 4) sample(stats(R"("fps":1)"));
  ASSERT_EQ(rec.window_fill(), 0u);
  sample(stats(R"("fps":30)"));
  sample(stats(R"("fps":29)"));
  sample(stats());
  const auto before = rec.times().size();
  const auto s = rec.session_summary("s");
  EXPECT_EQ(rec.times().size(), before + 1);
  EXPECT_EQ(s.find("samples")->find("fps")->if_array()->back(), json::Value(29.5));
  EXPECT_TRUE(s.find("samples")->find("rtt_ms")->if_array()->back().is_null());
  EXPECT_EQ(*s.find("sample_every_s"), json::Value(20));
  rec.session_summary("s");
  EXPECT_EQ(rec.times().size(), before + 1);
}

TEST_F(Recorder, EmptySummaryIsWrittenInByteOrder) {
  clock.advance(12340ms);
  const auto s = rec.session_summary("s1");
  const std::string expected =
      R"({"duration_s":12.3,"events":[],"route":null,"sample_every_s":5,)"
      R"("samples":{"fps":[],"h":[],"kbps":[],"loss_pct":[],"rtt_ms":[],"t":[],"w":[]},"session":"s1",)"
      R"("started_at":1700000000,"stats":{"fps":null,"kbps":null,"loss_pct":null,"rtt_ms":null},)"
      R"("t":"session_summary","v":1})";
  EXPECT_EQ(text(s), expected);
  EXPECT_EQ(json::write(s, json::Style::compact, json::KeyOrder::as_built), expected);
}

TEST_F(Recorder, SummaryCarriesRouteEventsAndStatistics) {
  rec.route_entry(parse(R"({"kind":"direct"})"));
  rec.timeline_event("authorized", parse(R"({"id":"v1"})"));
  // 20 points 1..20 in shuffled order.
  std::vector<int> values(20);
  for (int i = 0; i < 20; ++i) values[i] = i + 1;
  std::shuffle(values.begin(), values.end(), std::mt19937(3));
  for (int v : values) sample(stats(R"("fps":)" + std::to_string(v) + R"(,"rtt_ms":)" + std::to_string(v * 2)));
  const auto s = rec.session_summary("s2");
  EXPECT_EQ(text(*s.find("stats")->find("fps")), R"({"avg":10.5,"max":20.0,"min":1.0,"p95":19.0})");
  EXPECT_EQ(text(*s.find("stats")->find("rtt_ms")), R"({"avg":21.0,"max":40.0,"min":2.0,"p95":38.0})");
  EXPECT_EQ(text(*s.find("route")), R"({"kind":"direct"})");
  ASSERT_EQ(s.find("events")->if_array()->size(), 2u);  // with the first "stream" event
  EXPECT_EQ(text(s.find("events")->if_array()->front()), R"({"id":"v1","kind":"authorized","t_s":0.0})");
  EXPECT_EQ(*s.find("duration_s"), json::Value(100.0));

  // Nearest rank for other counts: the largest up to 19 points, the smallest for one.
  const std::pair<int, double> ranks[] = {{1, 1.0}, {10, 10.0}, {19, 19.0}, {21, 20.0}, {40, 38.0}};
  for (const auto& [n, p95] : ranks) {
    util::ManualClock c;
    SummaryRecorder r(c);
    for (int i = n; i >= 1; --i) {
      c.advance(5s);
      r.media_stats_entry(stats(R"("fps":)" + std::to_string(i)), 1, 1);
    }
    EXPECT_EQ(*r.session_summary("s").find("stats")->find("fps")->find("p95"), json::Value(p95)) << n;
  }
}

TEST(RecorderClock, OffsetsNeverGoNegative) {
  util::ManualClock clock;
  SummaryRecorder rec(clock);
  clock.advance(-3s);
  rec.timeline_event("k", nullptr);
  EXPECT_EQ(text(rec.timeline()[0]), R"({"kind":"k","t_s":0.0})");
  EXPECT_EQ(*rec.session_summary("s").find("duration_s"), json::Value(0.0));
  // A wall clock before the epoch starts at 0.
  util::ManualClock early(util::Clock::wall_time_point(-5s));
  EXPECT_EQ(SummaryRecorder(early).started_ms(), 0u);
}

TEST(RecorderLong, HundredThousandSamplesStayBounded) {
  util::ManualClock clock;
  SummaryRecorder rec(clock);
  const auto s = stats(R"("fps":30,"bitrate":1000000,"rtt_ms":20,"loss":0.01)");
  std::size_t longest = 0;
  for (int i = 0; i < 100000; ++i) {
    clock.advance(5s);
    rec.media_stats_entry(s, 1920, 1080);
    longest = std::max(longest, rec.times().size());
  }
  EXPECT_LE(longest, max_points);
  const auto summary = rec.session_summary("s");
  for (const auto& m : *summary.find("samples")->if_object()) {
    EXPECT_LE(m.value.if_array()->size(), max_points + 1) << m.key;
    EXPECT_EQ(m.value.if_array()->size(), rec.times().size()) << m.key;
  }
  EXPECT_EQ(text(*summary.find("stats")->find("loss_pct")), R"({"avg":1.0,"max":1.0,"min":1.0,"p95":1.0})");
}

}  // namespace
}  // namespace pontra::summary
