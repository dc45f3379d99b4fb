// Recordings checked by outside readers (ffprobe, ffmpeg, GStreamer's demuxer) on streams made at test time:
// our H.264 encoder, and ffmpeg's H.265 and AV1 encoders writing raw elementary streams.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/capture/h264_parse.hpp"
#include "engine/media/h264_stream.hpp"
#include "engine/mp4/av1.hpp"
#include "engine/mp4/recorder.hpp"
#include "engine/util/run_program.hpp"
#include "mp4_streams.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_output.hpp"

namespace pontra::mp4 {
namespace {

using pontra::test::tool_output;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kToolFrames = 30;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

Bytes file_bytes(const fs::path& p) {
  const std::string s = pontra::test::slurp(p);
  return Bytes(s.begin(), s.end());
}

// The access units of a raw H.265 stream: a new one at a parameter set, delimiter or prefix SEI, or at a slice
// that begins a picture, once the current one holds a slice.
std::vector<Bytes> hevc_access_units(const Bytes& stream) {
  std::vector<Bytes> out;
  Bytes cur;
  bool has_vcl = false;
  for (auto nal : capture::h264_split_nals(stream)) {
    const int type = (nal[0] >> 1) & 0x3F;
    const bool vcl = type < 32;
    const bool starts = (type >= 32 && type <= 35) || type == 39 || (vcl && nal.size() > 2 && (nal[2] & 0x80));
    if (starts && has_vcl) {
      out.push_back(std::move(cur));
      cur.clear();
      has_vcl = false;
    }
    cur.insert(cur.end(), {0, 0, 0, 1});
    cur.insert(cur.end(), nal.begin(), nal.end());
    has_vcl = has_vcl || vcl;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The temporal units of a low-overhead AV1 stream, each from its temporal delimiter.
std::vector<Bytes> av1_temporal_units(const Bytes& stream) {
  std::vector<Bytes> out;
  const auto obus = av1_obu_split(stream);
  const std::uint8_t* start = nullptr;
  for (const auto& o : obus) {
    if (o.type == 2 && start) {
      out.emplace_back(start, o.header.data());
      start = nullptr;
    }
    if (!start) start = o.header.data();
  }
  if (start) out.emplace_back(start, stream.data() + stream.size());
  return out;
}

struct Recorded {
  std::vector<std::string> files;
  std::vector<std::uint64_t> ts;
};

Recorded record(const fs::path& folder, const std::string& name, const std::vector<Bytes>& units) {
  Mp4Recorder rec(folder, name);
  Recorded out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint64_t ts = i * 1'000'000 / 30;
    auto r = rec.push(units[i], ts);
    EXPECT_TRUE(r && !r->waiting) << "frame " << i;
    out.ts.push_back(ts);
  }
  EXPECT_TRUE(rec.close(std::nullopt));
  out.files = rec.files();
  return out;
}

class Mp4ToolsTest : public ::testing::Test {
 protected:
  pontra::test::TempDir dir;

  fs::path ffmpeg_stream(const std::string& codec_args, const std::string& format, const std::string& file) {
    std::vector<std::string> argv{"ffmpeg",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=160x120:rate=30",
                                  "-frames:v",
                                  std::to_string(kToolFrames)};
    std::istringstream in(codec_args);
    for (std::string a; in >> a;) argv.push_back(a);
    argv.insert(argv.end(), {"-f", format, (dir / file).string()});
    EXPECT_TRUE(tool_output(argv)) << codec_args;
    return dir / file;
  }

  // ffprobe's view of the file against what was pushed, a clean decode, and the same pictures as the stream.
  void check_file(const fs::path& mp4, const fs::path& stream, const std::string& codec, const Recorded& rec,
                  const std::vector<bool>& keys) {
    auto streams = tool_output({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,time_base",
                                "-of", "csv=p=0", mp4.string()});
    ASSERT_TRUE(streams);
    EXPECT_EQ(lines_of(*streams), std::vector<std::string>{codec + ",160,120,1/90000"});
    auto packets =
        tool_output({"ffprobe", "-v", "error", "-show_entries", "packet=dts,flags", "-of", "csv=p=0", mp4.string()});
    ASSERT_TRUE(packets);
    const auto lines = lines_of(*packets);
    ASSERT_EQ(lines.size(), rec.ts.size()) << codec;
    // The demuxer's own packet durations come from its parser; the decode times are the sums of ours.
    std::uint64_t dts = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto comma = lines[i].find(',');
      EXPECT_EQ(lines[i].substr(0, comma), std::to_string(dts)) << codec << " packet " << i;
      if (i + 1 < rec.ts.size()) dts += (rec.ts[i + 1] - rec.ts[i]) * 90000 / 1000000;
      EXPECT_EQ(lines[i][comma + 1] == 'K', keys[i]) << codec << " packet " << i;
    }
    EXPECT_TRUE(tool_output({"ffmpeg", "-v", "error", "-xerror", "-i", mp4.string(), "-f", "null", "-"})) << codec;
    auto yuv = [](const fs::path& in) {
      return tool_output({"ffmpeg", "-v", "error", "-i", in.string(), "-fps_mode", "passthrough", "-f", "rawvideo",
                          "-pix_fmt", "yuv420p", "-"});
    };
    auto from_mp4 = yuv(mp4);
    auto from_stream = yuv(stream);
    ASSERT_TRUE(from_mp4 && from_stream);
    EXPECT_EQ(from_mp4->size(), std::size_t(160 * 120 * 3 / 2) * rec.ts.size());
    EXPECT_TRUE(*from_mp4 == *from_stream) << codec << ": decoded pictures differ";
  }
};

TEST_F(Mp4ToolsTest, H264FromOurEncoderPlaysEverywhereAndSurvivesACut) {
  media::test::RampEncoder enc(160, 120);
  ASSERT_TRUE(enc.ok());
  std::vector<Bytes> units;
  std::vector<bool> keys;
  Bytes stream;
  for (int i = 0; i < kToolFrames; ++i) {
    units.push_back(enc.next(i % 10 == 0));
    keys.push_back(i % 10 == 0);
    stream.insert(stream.end(), units.back().begin(), units.back().end());
  }
  const auto es = dir / "stream.h264";
  pontra::test::put(es, std::string(stream.begin(), stream.end()));
  const auto rec = record(dir / "out", "h264", units);
  ASSERT_EQ(rec.files.size(), 1u);
  check_file(rec.files[0], es, "h264", rec, keys);
  EXPECT_TRUE(tool_output({"gst-launch-1.0", "-q", "filesrc", "location=" + rec.files[0], "!", "qtdemux", "!",
                           "h264parse", "!", "avdec_h264", "!", "fakesink"}));

  // Cut in the middle of the last fragment: the first two fragments still list all their frames.
  const Bytes whole = file_bytes(rec.files[0]);
  const auto top = test::boxes_in(whole);
  ASSERT_GE(top.size(), 2u);
  const auto& last_mdat = top.back();
  ASSERT_EQ(last_mdat.type, "mdat");
  const auto cut = dir / "cut.mp4";
  pontra::test::put(cut, std::string(whole.begin(), whole.begin() + last_mdat.offset + last_mdat.size / 2));
  auto packets =
      tool_output({"ffprobe", "-v", "error", "-show_entries", "packet=flags", "-of", "csv=p=0", cut.string()});
  ASSERT_TRUE(packets);
  EXPECT_GE(lines_of(*packets).size(), 20u);
}

TEST_F(Mp4ToolsTest, SizeChangeOpensASecondFileOfTheNewSize) {
  std::vector<Bytes> units;
  media::test::RampEncoder small(160, 120), large(320, 240);
  ASSERT_TRUE(small.ok() && large.ok());
  for (int i = 0; i < 10; ++i) units.push_back(small.next(i == 0));
  for (int i = 0; i < 10; ++i) units.push_back(large.next(i == 0));
  const auto rec = record(dir / "out", "resize", units);
  ASSERT_EQ(rec.files.size(), 2u);
  EXPECT_EQ(fs::path(rec.files[1]).filename(), "resize-2.mp4");
  for (const auto& [file, size] : {std::pair{rec.files[0], "160,120"}, std::pair{rec.files[1], "320,240"}}) {
    auto out = tool_output({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-show_entries",
                            "packet=flags", "-of", "csv=p=0", file});
    ASSERT_TRUE(out);
    const auto lines = lines_of(*out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(size)), 1) << file;
    EXPECT_EQ(lines.size(), 11u) << file;
    EXPECT_TRUE(tool_output({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"})) << file;
  }
}

TEST_F(Mp4ToolsTest, HevcAndAv1StreamsFromFfmpeg) {
  struct Case {
    std::string codec, args, format, file;
    std::vector<Bytes> (*split)(const Bytes&);
  };
  const std::vector<Case> cases{
      {"hevc", "-c:v libx265 -x265-params keyint=10:min-keyint=10:scenecut=0:bframes=0:log-level=error", "hevc",
       "s.h265", hevc_access_units},
      {"av1", "-c:v libaom-av1 -cpu-used 8 -g 10 -keyint_min 10", "obu", "s.obu", av1_temporal_units},
  };
  for (const auto& c : cases) {
    const auto es = ffmpeg_stream(c.args, c.format, c.file);
    const auto units = c.split(file_bytes(es));
    ASSERT_EQ(units.size(), std::size_t(kToolFrames)) << c.codec;
    std::vector<bool> keys;
    for (int i = 0; i < kToolFrames; ++i) keys.push_back(i % 10 == 0);
    const auto rec = record(dir / c.codec, "rec", units);
    ASSERT_EQ(rec.files.size(), 1u) << c.codec;
    check_file(rec.files[0], es, c.codec, rec, keys);
  }
}

}  // namespace
}  // namespace pontra::mp4
