#include "engine/session/grade.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/util/json.hpp"

namespace pontra::session {
namespace {

using CP = capture::CodecProfile;

// A window of one second at 1920x1080 in which `fps` frames were sent and captured, each encoded in 5 ms.
struct Window {
  MediaCounters earlier;
  MediaCounters later;
  QualityView quality;
  NetworkFigures network;

  explicit Window(std::uint64_t fps) {
    earlier.frames_sent = 100;
    earlier.frames_captured = 100;
    later.frames_sent = 100 + fps;
    later.frames_captured = 100 + fps;
    later.encode_us = fps * 5000;
    later.width = 1920;
    later.height = 1080;
    later.encoder = "openh264";
    quality.capture_width = 1920;
    quality.capture_height = 1080;
    network.estimate_bps = 5e6;
  }
  json::Value grade(double seconds = 1, CP codec = CP::H264High, bool lossless = false) const {
    return quality_grade(earlier, later, seconds, quality, network, codec, lossless);
  }
};

std::string text_of(const json::Value& m, std::string_view key) {
  const auto* v = m.find(key);
  return v && v->if_string() ? *v->if_string() : "<absent>";
}

TEST(QualityGrade, FrameRateReasons) {
  struct Case {
    std::string name;
    std::uint64_t sent;
    std::uint64_t captured;
    std::uint32_t ceiling;
    bool net;
    std::uint64_t encode_us;  // for the whole window
    std::uint64_t dropped;
    std::uint64_t busy_us;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"28 of 30", 28, 28, 30, false, 28 * 5000, 0, 0, "ok"},
      {"20 of 24 with the network flag", 20, 20, 24, true, 20 * 5000, 0, 0, "network"},
      {"28 of 30 with the network flag", 28, 28, 30, true, 28 * 5000, 0, 0, "ok"},
      {"drops", 10, 30, 30, false, 10 * 5000, 3, 0, "network"},
      {"slow encoder", 10, 30, 30, false, 10 * 80000, 0, 0, "encoder"},
      {"busy capture", 10, 15, 30, false, 10 * 5000, 0, 800000, "capture"},
      {"a static picture", 10, 11, 30, false, 10 * 5000, 0, 0, "static"},
      {"encoder near its limit for the captured rate", 10, 20, 30, false, 10 * 40000, 0, 0, "encoder"},
      {"otherwise the network when flagged", 10, 20, 30, true, 10 * 5000, 0, 0, "network"},
      {"otherwise the encoder", 10, 20, 30, false, 10 * 5000, 0, 0, "encoder"},
  };
  for (const auto& c : cases) {
    Window w(c.sent);
    w.later.frames_captured = w.earlier.frames_captured + c.captured;
    w.later.encode_us = c.encode_us;
    w.later.dropped_b = c.dropped;
    w.later.capture_busy_us = c.busy_us;
    w.quality.max_fps = c.ceiling;
    w.network.fps_net = c.net;
    EXPECT_EQ(text_of(w.grade(), "fps_reason"), c.reason) << c.name;
  }
}

TEST(QualityGrade, LinkGrades) {
  struct Case {
    std::string name;
    double estimate;
    double loss;
    std::optional<double> rtt;
    bool reduced;
    std::string grade;
  };
  // 1920x1080 at scale 1 needs 622080 bit/s (404352 with the reduced rate).
  const std::vector<Case> cases = {
      {"180000 is poor", 180000, 0, 10, false, "poor"},
      {"400000 is fair", 400000, 0, 10, false, "fair"},
      {"700000 is good", 700000, 0, 10, false, "good"},
      {"300000 is fair at the reduced rate", 300000, 0, 10, true, "fair"},
      {"330000 is good at the reduced rate", 330000, 0, std::nullopt, true, "good"},
      {"loss 0.05 is fair", 5e6, 0.05, 100, false, "fair"},
      {"loss 0.2 is poor", 5e6, 0.2, 100, false, "poor"},
      {"rtt 151 is fair", 5e6, 0, 151, false, "fair"},
      {"rtt 401 is poor", 5e6, 0, 401, false, "poor"},
  };
  for (const auto& c : cases) {
    Window w(30);
    w.network.estimate_bps = c.estimate;
    w.network.loss = c.loss;
    w.network.rtt_ms = c.rtt;
    w.quality.reduced_rate = c.reduced;
    EXPECT_EQ(text_of(w.grade(), "quality"), c.grade) << c.name;
  }
}

TEST(QualityGrade, TheWholeMessage) {
  Window w(0);
  w.earlier = {.frames_sent = 1000,
               .bytes_sent = 2'000'000,
               .encode_us = 1'000'000,
               .latency_us = 500'000,
               .latency_samples = 100,
               .frames_captured = 1100,
               .qp_sum = 5000,
               .qp_samples = 200,
               .keyframes = 3,
               .dropped_a = 4,
               .dropped_b = 5,
               .capture_busy_us = 1'000'000,
               .qp_min = {},
               .qp_max = {},
               .refine_qp = {},
               .encoder = "vaapi",
               .refine_encoder = {}};
  w.later = {.frames_sent = 1057,
             .bytes_sent = 2'500'000,
             .encode_us = 1'342'000,
             .latency_us = 1'070'000,
             .latency_samples = 160,
             .frames_captured = 1160,
             .width = 1280,
             .height = 720,
             .qp_sum = 6710,
             .qp_samples = 257,
             .keyframes = 4,
             .dropped_a = 4,
             .dropped_b = 6,
             .capture_busy_us = 1'150'000,
             .qp_min = 18,
             .qp_max = 41,
             .refine_qp = std::nullopt,
             .encoder = "vaapi",
             .refine_encoder = "png"};
  w.quality = {.target_bitrate = 2'500'000,
               .max_fps = 30,
               .mode = QualityMode::balanced,
               .capture_width = 2560,
               .capture_height = 1440,
               .scale = 0.5,
               .viewer_fps_cap = 60,
               .hq = true,
               .reduced_rate = false,
               .lossless_requested = true,
               .lossless_allowed = false};
  w.network = {.rtt_ms = 23.46, .estimate_bps = 3e6, .loss = 0.01234, .fps_net = false};
  // Two seconds; the keys reach the wire sorted, as a pass-through value.
  EXPECT_EQ(json::write(w.grade(2, CP::H265Main, true)),
            R"({"bitrate":2000000,"cap_busy":0.1,"cap_fps":30.0,"captured_total":1160,"codec":"H265 Main",)"
            R"("dropped_s":0.5,"enc_ms":6.0,"encoder":"vaapi","fps":28.5,"fps_net":false,"fps_reason":"ok","h":720,)"
            R"("hq":true,"keys_s":0.5,"lat_ms":9.5,"loss":0.012,"lossless_ok":false,"max_fps":30,"mode":"balanced",)"
            R"("qp":30.0,"qp_max":41,"qp_min":18,"quality":"good","refine_encoder":"png","refine_qp":null,)"
            R"("rtt_ms":23.5,"scale":0.5,"sent_total":1057,"t":"stats","target_bitrate":2500000,)"
            R"("viewer_fps_cap":60,"w":1280})");
}

TEST(QualityGrade, EdgeValues) {
  Window w(30);
  const auto base = w.grade();
  EXPECT_EQ(text_of(base, "codec"), "H264 Constrained Baseline") << "the software encoder sends Baseline";
  EXPECT_TRUE(base.find("rtt_ms")->is_null());
  EXPECT_TRUE(base.find("qp")->is_null());
  EXPECT_TRUE(base.find("refine_encoder")->is_null());
  EXPECT_TRUE(base.find("lossless_ok")->is_null()) << "no lossless channel";
  EXPECT_EQ(*base.find("lat_ms"), json::Value(0.0));

  w.later.encoder = "vaapi";
  EXPECT_EQ(text_of(w.grade(1, CP::H264Main), "codec"), "H264 Main");

  // Counters that went backwards count as no change; a capture width of 0 counts as 1.
  w.later.frames_sent = 0;
  w.later.bytes_sent = 0;
  w.quality.capture_width = 0;
  const auto back = w.grade();
  EXPECT_EQ(*back.find("fps"), json::Value(0.0));
  EXPECT_EQ(*back.find("bitrate"), json::Value(0));
  EXPECT_EQ(*back.find("enc_ms"), json::Value(0.0));
  EXPECT_EQ(*back.find("scale"), json::Value(1920.0));

  // The channel alone is not enough: the viewer must have asked for lossless pictures.
  w.quality.lossless_allowed = true;
  EXPECT_TRUE(w.grade(1, CP::H264High, true).find("lossless_ok")->is_null());
  w.quality.lossless_requested = true;
  EXPECT_EQ(*w.grade(1, CP::H264High, true).find("lossless_ok"), json::Value(true));

  w.network.loss = std::numeric_limits<double>::quiet_NaN();
  w.network.rtt_ms = std::numeric_limits<double>::infinity();
  const auto bad = w.grade();
  EXPECT_TRUE(bad.find("loss")->is_null());
  EXPECT_TRUE(bad.find("rtt_ms")->is_null());
  EXPECT_EQ(text_of(bad, "quality"), "poor");
}

TEST(CapsFeatureList, ThirtyOneNamesAndAHelpSessionWithoutTheJournal) {
  const auto full = caps_feature_list(false);
  ASSERT_EQ(full.size(), 31u);
  EXPECT_EQ(full.front(), "journal");
  EXPECT_EQ(full[1], "quality");
  EXPECT_EQ(full.back(), "multi_window");
  const auto help = caps_feature_list(true);
  ASSERT_EQ(help.size(), 30u);
  EXPECT_EQ(help.front(), "quality");
  EXPECT_EQ(std::count(help.begin(), help.end(), "journal"), 0);
  EXPECT_TRUE(std::equal(help.begin(), help.end(), full.begin() + 1));
}

TEST(SessionTexts, SchemesDisplaysNamesAndPaths) {
  const std::vector<IceServer> servers = {{{"turn:a:3478?transport=udp", "turns:b"}, "", ""}, {{"stun:c"}, "", ""}};
  EXPECT_EQ(ice_url_schemes(servers), (std::vector<std::string>{"turn", "turns", "stun"}));

  std::vector<ScreenInfo> displays(2);
  displays[0] = {0, 1920, 1080, "A", false, true};
  displays[1] = {1, 1280, 1024, "B", false, false};
  EXPECT_EQ(display_texts(displays), (std::vector<std::string>{"1920x1080 glowny", "1280x1024"}));
  EXPECT_EQ(hidden_window_texts({"KeePass", "finance:bank"}), "KeePass, finance:bank");
  EXPECT_EQ(hidden_window_texts({}), "");

  const std::map<std::string, int> reported = {{"seen", 1}};
  EXPECT_EQ(held_back_hidden_names({"finance:a", "seen", "other", "finance:a"}, {"finance:a", "seen"}, reported),
            (std::vector<std::string>{"finance:a", "finance:a"}));

  const auto tools = json::parse(R"([{"name": "memtest"}, {"id": 1}, 7, {"name": 3}, {"name": "smart"}])").value();
  EXPECT_EQ(tool_names(tools), (std::vector<std::string>{"memtest", "smart"}));
  EXPECT_TRUE(tool_names(json::parse(R"({"name": "x"})").value()).empty());

  EXPECT_EQ(plain_file_paths({"report.txt", "../etc/passwd", "a\\b", "..", ".", "", "log"}, "/tmp/r"),
            (std::vector<std::filesystem::path>{"/tmp/r/report.txt", "/tmp/r/log"}));
}

}  // namespace
}  // namespace pontra::session
