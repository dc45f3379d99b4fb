#include "engine/mp4/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <map>

#include "mp4_streams.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace pontra::mp4 {
namespace {

using test::annex_b;
using test::h264_idr;
using test::h264_p;
using test::h264_pps;
using test::h264_sps;

// Files in memory; the write numbered `fail_write` (from 1) fails.
class MemOutput final : public Mp4Output {
 public:
  std::map<std::string, Bytes> files;
  int writes = 0;
  int fail_write = 0;

  Result<void> create_folder(const std::filesystem::path&) override { return {}; }
  Result<std::unique_ptr<Mp4File>> create_new(const std::filesystem::path& path) override {
    if (files.count(path.string())) return fail("exists", EEXIST);
    files[path.string()];
    return std::unique_ptr<Mp4File>(std::make_unique<File>(*this, path.string()));
  }

 private:
  struct File final : Mp4File {
    File(MemOutput& o, std::string p) : out(o), path(std::move(p)) {}
    Result<void> write(std::span<const std::span<const std::uint8_t>> parts) override {
      if (++out.writes == out.fail_write) return fail("No space left on device", ENOSPC);
      for (auto p : parts) out.files[path].insert(out.files[path].end(), p.begin(), p.end());
      return {};
    }
    MemOutput& out;
    std::string path;
  };
};

struct Fragment {
  std::uint32_t data_offset;
  std::vector<test::TrunEntry> samples;
};
std::vector<Fragment> fragments_of(const Bytes& file) {
  std::vector<Fragment> out;
  for (const auto& box : test::boxes_in(file)) {
    if (box.type != "moof") continue;
    auto [offset, entries] = test::trun_of(file, box);
    out.push_back({offset, entries});
  }
  return out;
}

constexpr std::uint64_t kFrameUs = 33'333;

class Mp4RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemOutput> out = std::make_shared<MemOutput>();
  Mp4Recorder rec{"/rec", "session", out};
  Bytes key160 = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});

  Bytes& file(const std::string& name) { return out->files.at("/rec/" + name); }
  void push_ok(const Bytes& frame, std::uint64_t ts, bool waiting = false) {
    auto r = rec.push(frame, ts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->waiting, waiting) << "at " << ts;
  }
};

TEST_F(Mp4RecorderTest, WaitsForCodecAndKeyFrameThenOpensTheFile) {
  push_ok(Bytes{1, 2, 3}, 0, true);                               // nothing recognisable
  push_ok(annex_b({h264_p(1)}), 10, true);                        // no SPS yet: codec unknown
  push_ok(annex_b({h264_sps(160, 120), h264_pps()}), 20, false);  // sets only: nothing to write
  EXPECT_TRUE(out->files.empty());
  EXPECT_EQ(rec.codec(), Codec::h264);
  push_ok(annex_b({h264_p(2)}), 30, true);
  push_ok(annex_b({Bytes{0x09, 0xF0}, h264_idr(3)}), 40);
  ASSERT_EQ(rec.files(), std::vector<std::string>{"/rec/session.mp4"});
  push_ok(annex_b({h264_p(4)}), 40 + kFrameUs);
  ASSERT_TRUE(rec.close(std::nullopt));
  const auto frags = fragments_of(file("session.mp4"));
  ASSERT_EQ(frags.size(), 1u);
  ASSERT_EQ(frags[0].samples.size(), 2u);
  EXPECT_EQ(frags[0].samples[0].flags, 0x02000000u);
  EXPECT_EQ(frags[0].samples[1].flags, 0x01010000u);
  EXPECT_EQ(frags[0].samples[0].duration, 2999u);  // 33,333 µs in 90 kHz ticks
  EXPECT_EQ(frags[0].samples[1].duration, 2999u);  // the last one repeats the previous
  // The delimiter is dropped, the IDR is length-prefixed.
  EXPECT_EQ(frags[0].samples[0].size, 4 + h264_idr(3).size());
}

TEST_F(Mp4RecorderTest, MissingParameterSetOnTheFirstKeyFrame) {
  push_ok(annex_b({h264_sps(160, 120)}), 0);
  auto r = rec.push(annex_b({h264_idr(1)}), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoParamSets);
  auto bad = rec.push(annex_b({Bytes{0x67, 0x42}, h264_pps(), h264_idr(1)}), 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kBadSps);
  EXPECT_TRUE(out->files.empty());
}

TEST_F(Mp4RecorderTest, FragmentCutsAtKeyFramesAndEveryTwoSeconds) {
  // 3 s with a key frame every second, then 5 s without one.
  const int frames = 8 * 30;
  for (int i = 0; i < frames; ++i) {
    const bool key = i < 90 && i % 30 == 0;
    push_ok(key ? key160 : annex_b({h264_p(std::uint8_t(i))}), std::uint64_t(i) * 1'000'000 / 30);
  }
  ASSERT_TRUE(rec.close(std::nullopt));
  const auto frags = fragments_of(file("session.mp4"));
  std::vector<std::size_t> counts;
  for (const auto& f : frags) counts.push_back(f.samples.size());
  // Two one-second fragments; the third key frame's fragment and those after it are cut at the first frame
  // 2 s (60 frames) after their start.
  EXPECT_EQ(counts, (std::vector<std::size_t>{30, 30, 60, 60, 60}));
}

TEST_F(Mp4RecorderTest, SizeChangeOpensTheNextFileAndSameSizeCarriesSetsInBand) {
  push_ok(key160, 0);
  push_ok(annex_b({h264_p(1)}), kFrameUs);
  // New PPS, same size: the file stays and the key frame carries both sets in front.
  const Bytes same = annex_b({h264_sps(160, 120), h264_pps(7), h264_idr(2)});
  push_ok(same, 2 * kFrameUs);
  EXPECT_EQ(rec.files().size(), 1u);
  // A different size on a non-key frame changes nothing yet; on the key frame it opens session-2.mp4.
  push_ok(annex_b({h264_sps(320, 240), h264_pps(), h264_p(3)}), 3 * kFrameUs);
  EXPECT_EQ(rec.files().size(), 1u);
  push_ok(annex_b({h264_sps(320, 240), h264_pps(), h264_idr(4)}), 4 * kFrameUs);
  ASSERT_TRUE(rec.close(std::nullopt));
  EXPECT_EQ(rec.files(), (std::vector<std::string>{"/rec/session.mp4", "/rec/session-2.mp4"}));

  const auto first = fragments_of(file("session.mp4"));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[1].samples.size(), 2u);
  EXPECT_EQ(first[1].samples[0].size, 3 * 4 + h264_sps(160, 120).size() + h264_pps(7).size() + h264_idr(2).size());
  // The first file's last sample ends at the instant of the key frame that replaced it.
  EXPECT_EQ(first[1].samples[1].duration, 2999u);
  auto tkhd = test::find_box(file("session-2.mp4"), "tkhd");
  ASSERT_TRUE(tkhd);
  EXPECT_EQ(test::be32(file("session-2.mp4"), tkhd->offset + 84), 320u << 16);
}

TEST_F(Mp4RecorderTest, DurationsOfNonIncreasingAndCloseTimeStamps) {
  push_ok(key160, 1'000'000);
  push_ok(annex_b({h264_p(1)}), 1'100'000);  // 0.1 s: 9000 ticks
  push_ok(annex_b({h264_p(2)}), 1'050'000);  // earlier than the previous
  push_ok(annex_b({h264_p(3)}), 1'050'005);  // 5 µs after: 0 ticks, becomes 1
  push_ok(annex_b({h264_p(4)}), 1'050'005);  // the same instant: the previous duration
  ASSERT_TRUE(rec.close(std::uint64_t(1'050'005 + 40'000)));
  const auto frags = fragments_of(file("session.mp4"));
  ASSERT_EQ(frags.size(), 1u);
  std::vector<std::uint32_t> durations;
  for (const auto& s : frags[0].samples) durations.push_back(s.duration);
  EXPECT_EQ(durations, (std::vector<std::uint32_t>{9000, 9000, 1, 1, 3600}));
}

TEST_F(Mp4RecorderTest, LoneSampleGetsTheStartDuration) {
  push_ok(key160, 0);
  ASSERT_TRUE(mp4_close(rec, false, 0));
  const auto frags = fragments_of(file("session.mp4"));
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].samples.at(0).duration, 2999u);
}

TEST_F(Mp4RecorderTest, WriteFailureLosesOnlyThatFragment) {
  push_ok(key160, 0);          // write 1: init segment
  push_ok(key160, 1'000'000);  // write 2: fragment 1
  out->fail_write = 3;
  auto r = rec.push(key160, 2'000'000);  // write 3 fails: fragment 2 lost, this frame dropped
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno, ENOSPC);
  push_ok(key160, 3'000'000);
  ASSERT_TRUE(rec.close(std::nullopt));
  const auto frags = fragments_of(file("session.mp4"));
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(frags[1].samples.size(), 1u);
}

TEST_F(Mp4RecorderTest, PendingFragmentIsBoundedWhenTimeStampsStandStill) {
  push_ok(key160, 5);
  for (int i = 0; i < 1300; ++i) push_ok(annex_b({h264_p(1)}), 5);
  ASSERT_TRUE(rec.close(std::nullopt));
  std::vector<std::size_t> counts;
  for (const auto& f : fragments_of(file("session.mp4"))) counts.push_back(f.samples.size());
  EXPECT_EQ(counts, (std::vector<std::size_t>{600, 600, 101}));
}

TEST(Mp4RecorderCodecs, HevcAndAv1AreRecognisedAndKeyFramesFound) {
  struct Case {
    Codec codec;
    std::vector<Bytes> frames;  // the first a key frame, the second not
    std::size_t key_size;
  };
  const Bytes vps{0x40, 0x01, 0x0C, 0x01}, pps{0x44, 0x01, 0xC1, 0x72};
  const Bytes idr{0x26, 0x01, 0xAF, 0x1E}, trail{0x02, 0x01, 0xD0, 0x09};
  const Bytes seq = test::av1_seq_obu(160, 120);
  Bytes av1_key = test::av1_temporal_delimiter();
  av1_key.insert(av1_key.end(), seq.begin(), seq.end());
  const Bytes key_obu = test::av1_frame_obu(true, 1);
  av1_key.insert(av1_key.end(), key_obu.begin(), key_obu.end());
  Bytes av1_inter = test::av1_temporal_delimiter();
  // An inter frame without size field: the recorder adds one.
  av1_inter.insert(av1_inter.end(), {0x30, 0x30, 0x02, 0x55});
  const std::vector<Case> cases{
      {Codec::h265, {annex_b({vps, test::hevc_sps(160, 120), pps, idr}), annex_b({trail})}, 4 + idr.size()},
      {Codec::av1, {av1_key, av1_inter}, seq.size() + key_obu.size()},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<MemOutput>();
    Mp4Recorder rec("/rec", "x", out);
    ASSERT_TRUE(rec.push(c.frames[1], 0)) << codec_label(c.codec);
    auto first = rec.push(c.frames[0], 10);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->waiting);
    ASSERT_TRUE(rec.push(c.frames[1], 10 + kFrameUs));
    ASSERT_TRUE(rec.close(std::nullopt));
    EXPECT_EQ(rec.codec(), c.codec);
    const Bytes& f = out->files.at("/rec/x.mp4");
    const auto frags = fragments_of(f);
    ASSERT_EQ(frags.size(), 1u) << codec_label(c.codec);
    ASSERT_EQ(frags[0].samples.size(), 2u);
    EXPECT_EQ(frags[0].samples[0].size, c.key_size);
    EXPECT_EQ(frags[0].samples[0].flags, 0x02000000u);
    EXPECT_EQ(frags[0].samples[1].flags, 0x01010000u);
  }
}

TEST(Mp4RecorderDisk, FilesArePrivateAndEarlierRecordingsSurvive) {
  pontra::test::TempDir dir;
  const auto folder = dir / "a" / "b";
  std::filesystem::create_directories(folder);
  pontra::test::put(folder / "rec.mp4", "earlier");
  Mp4Recorder rec(folder, "rec");
  const Bytes key = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});
  ASSERT_TRUE(rec.push(key, 0));
  ASSERT_TRUE(rec.close(std::nullopt));
  ASSERT_EQ(rec.files(), std::vector<std::string>{(folder / "rec-2.mp4").string()});
  EXPECT_EQ(pontra::test::slurp(folder / "rec.mp4"), "earlier");
  struct stat st {};
  ASSERT_EQ(::stat(rec.files()[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = pontra::test::slurp(rec.files()[0]);
  EXPECT_EQ(bytes.substr(4, 4), "ftyp");
}

TEST(Mp4RecorderDisk, AFragmentCutShortOnDiskIsTakenBackWhole) {
  pontra::test::TempDir dir;
  Mp4Recorder rec(dir.path(), "rec");
  const Bytes key = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});
  ASSERT_TRUE(rec.push(key, 0));
  ASSERT_TRUE(rec.push(key, 1'000'000));  // the init segment and fragment 1
  const std::string path = rec.files().at(0);
  const auto whole = std::filesystem::file_size(path);
  // A file size limit a few bytes past the end: the next fragment's write stops short, then fails.
  pontra::test::FileSizeLimit tight(whole + 20);
  ASSERT_TRUE(tight.ok());
  auto r = rec.push(key, 2'000'000);
  tight.lift();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno, EFBIG);
  EXPECT_EQ(std::filesystem::file_size(path), whole);
  // Later fragments follow straight on.
  ASSERT_TRUE(rec.push(key, 3'000'000));
  ASSERT_TRUE(rec.close(std::nullopt));
  const std::string bytes = pontra::test::slurp(path);
  ASSERT_GT(bytes.size(), whole + 8);
  EXPECT_EQ(bytes.substr(whole + 4, 4), "moof");
}

}  // namespace
}  // namespace pontra::mp4
