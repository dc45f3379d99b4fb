// The viewer's audio player: the sample conversion, then the player's task against a stub "pacat" first on PATH (a
// bash script that records its arguments, its process id and the bytes on its input).

#include "engine/media/audio_player.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/util/child_process.hpp"
#include "opus_tone.hpp"
#include "pacat_stub.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PcmToS16le, LimitsScalesAndTruncatesTowardZero) {
  struct Case {
    float in;
    std::uint8_t lo, hi;
  };
  const auto cases = std::to_array<Case>({
      {1.5f, 0xff, 0x7f},     // 32767
      {-1.5f, 0x01, 0x80},    // -32767, never -32768
      {1.0f, 0xff, 0x7f},
      {-1.0f, 0x01, 0x80},
      {0.5f, 0xff, 0x3f},     // 16383.5 truncated to 16383
      {-0.5f, 0x01, 0xc0},    // -16383
      {0.0f, 0x00, 0x00},
      {-0.00001f, 0x00, 0x00},  // -0.33 truncated toward zero
      {std::nanf(""), 0x00, 0x00},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes out{0xaa};
    const float in[] = {c.in};
    pcm_to_s16le(in, out);
    EXPECT_EQ(out, (Bytes{0xaa, c.lo, c.hi})) << "appended, low byte first";
  }
}

using test::gone;
using test::PathFirst;
using test::read_file;
using test::size_of;

class AudioPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does at its start: a write to a pacat that has gone fails instead of ending the process.
    util::ignore_sigpipe();
    ASSERT_TRUE(tone.ok());
    (void)pontra::test::LogCapture::get().take();
  }
  ~AudioPlayer() override { runtime.stop(5s); }

  void stub(const std::string& body) { test::write_pacat_stub(dir.path(), body); }

  void start(PlayerGain gain = nullptr) {
    auto [t, r] = rt::BoundedChannel<Bytes>(kAudioQueue);
    tx = std::move(t);
    task = rt::spawn(runtime.executor(), audio_player_task(std::move(r), [this] { ++start_failures; }, std::move(gain)));
  }
  bool send(Bytes payload) { return tx.try_send(std::move(payload)).sent(); }
  bool ended() { return task.wait_for(10s).has_value(); }

  pid_t stub_pid() { return test::pacat_stub_pid(dir.path()); }

  std::size_t warnings() {
    std::size_t n = 0;
    for (const auto& r : pontra::test::LogCapture::get().take())
      if (r.level == log::Level::warn && r.target == "krv_core::rtc_bridge" &&
          r.message.rfind("most: brak pacat, sesja bez dzwieku: ", 0) == 0)
        ++n;
    return n;
  }

  rt::Runtime runtime{rt::Runtime::Options{.workers = 1}};
  pontra::test::TempDir dir;
  test::OpusTone tone{1000, 0.5};
  rt::BoundedSender<Bytes> tx;
  rt::Task task;
  std::atomic<int> start_failures{0};
};

// Packets libopus refuses: none at all, and one announcing 63 frames of 20 ms.
const Bytes kEmpty{};
const Bytes kUndecodable{0xff, 0xff, 0xff};

TEST_F(AudioPlayer, StartsPacatWithItsCommandLineAtTheFirstDecodablePacketAndWritesEachPacketsSamples) {
  stub("exec cat > '" + (dir / "bytes").string() + "'");
  PathFirst path(dir.path());
  start();
  ASSERT_TRUE(send(kEmpty));
  ASSERT_TRUE(send(kUndecodable));
  ASSERT_TRUE(send(tone.next()));
  ASSERT_TRUE(pontra::test::eventually([&] { return size_of(dir / "bytes") >= 3840; }));
  EXPECT_EQ(read_file(dir / "args"),
            "pacat\n--playback\n--raw\n--format=s16le\n--rate=48000\n--channels=2\n--latency-msec=60\n"
            "--client-name=Pontra\n");
  ASSERT_TRUE(send(tone.next()));
  ASSERT_TRUE(pontra::test::eventually([&] { return size_of(dir / "bytes") >= 2 * 3840; }));
  const pid_t pid = stub_pid();
  tx = {};
  ASSERT_TRUE(ended());
  EXPECT_EQ(size_of(dir / "bytes"), 2u * 3840) << "960 samples per channel, two bytes each; nothing of the refused";
  EXPECT_TRUE(gone(pid)) << "killed and reaped with the player";
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(start_failures, 0);
}

// The page's volume scales each block as it is decoded: silence at 0, the tone's level again at full volume.
TEST_F(AudioPlayer, TheVolumeScalesEachBlockAsItIsPlayed) {
  stub("exec cat > '" + (dir / "bytes").string() + "'");
  PathFirst path(dir.path());
  auto gain = std::make_shared<std::atomic<float>>(0.0f);
  start(gain);
  ASSERT_TRUE(send(tone.next()));
  ASSERT_TRUE(pontra::test::eventually([&] { return size_of(dir / "bytes") >= 3840; }));
  gain->store(1.0f);
  ASSERT_TRUE(send(tone.next()));
  ASSERT_TRUE(pontra::test::eventually([&] { return size_of(dir / "bytes") >= 2 * 3840; }));
  tx = {};
  ASSERT_TRUE(ended());
  const std::string bytes = read_file(dir / "bytes");
  ASSERT_EQ(bytes.size(), 2u * 3840);
  auto peak = [&](std::size_t from) {
    int p = 0;
    for (std::size_t i = from; i < from + 3840; i += 2) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
      p = std::max(p, std::abs(static_cast<int>(s)));
    }
    return p;
  };
  EXPECT_EQ(peak(0), 0);
  EXPECT_GT(peak(3840), 3000);
}

TEST_F(AudioPlayer, ATrackWithoutADecodablePacketStartsNothing) {
  stub("exec cat > /dev/null");
  PathFirst path(dir.path());
  start();
  ASSERT_TRUE(send(kUndecodable));
  ASSERT_TRUE(send(kEmpty));
  tx = {};
  ASSERT_TRUE(ended());
  EXPECT_FALSE(fs::exists(dir / "pid"));
}

TEST_F(AudioPlayer, WithoutPacatTheTrackWarnsOnceAtItsFirstDecodablePacketAndEnds) {
  PathFirst path(dir.path(), /*only=*/true);
  start();
  ASSERT_TRUE(send(kUndecodable));
  ASSERT_TRUE(send(tone.next()));
  ASSERT_TRUE(ended());
  EXPECT_EQ(start_failures, 1);
  EXPECT_FALSE(send(tone.next())) << "the track is no longer read";
  const auto records = pontra::test::LogCapture::get().take();
  std::size_t n = 0;
  for (const auto& r : records) {
    if (r.message.rfind("most: brak pacat", 0) != 0) continue;
    ++n;
    EXPECT_EQ(r.level, log::Level::warn);
    EXPECT_EQ(r.target, "krv_core::rtc_bridge");
    EXPECT_EQ(r.message, "most: brak pacat, sesja bez dzwieku: pacat: " + std::string(std::strerror(ENOENT)));
  }
  EXPECT_EQ(n, 1u);

  // A second audio track tries again, and warns again.
  start();
  ASSERT_TRUE(send(tone.next()));
  ASSERT_TRUE(ended());
  EXPECT_EQ(warnings(), 1u);
}

TEST_F(AudioPlayer, APacatThatExitsEndsThePlayerAndNotTheProcess) {
  stub("exit 0");
  PathFirst path(dir.path());
  start();
  // The first writes may still fit in the pipe; one after the exit fails, and the player's queue closes.
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    auto r = tx.try_send(tone.next());
    closed = r.status == rt::SendStatus::closed;
    if (!closed) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(closed);
  ASSERT_TRUE(ended());
  EXPECT_EQ(warnings(), 0u) << "ends silently";
}

TEST_F(AudioPlayer, EndingThePlayerInEitherWayLeavesNoChild) {
  stub("exec cat > /dev/null");
  PathFirst path(dir.path());
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "task cancelled" : "queue closed");
    fs::remove(dir / "pid");
    start();
    ASSERT_TRUE(send(tone.next()));
    const pid_t pid = stub_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(gone(pid));
    if (cancel)
      task.cancel();
    else
      tx = {};
    ASSERT_TRUE(ended());
    EXPECT_TRUE(gone(pid)) << "no process, no zombie";
  }
}

}  // namespace
}  // namespace pontra::media
