// The sound operations of the Linux platform against stub "parec" and "pacat" scripts first on PATH, which record
// their arguments and process ids and then run a given body.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine/platform/linux_platform.hpp"
#include "engine/util/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string audio_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool audio_pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Samples handed to a capture's sink, block by block.
class RecordingSampleSink final : public SampleSink {
 public:
  void samples(std::span<const float> block) override {
    std::lock_guard lock(mu_);
    blocks_.emplace_back(block.begin(), block.end());
  }
  std::vector<float> all() const {
    std::lock_guard lock(mu_);
    std::vector<float> out;
    for (const auto& b : blocks_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<float>> blocks_;
};

class SoundTools : public ::testing::Test {
 protected:
  void SetUp() override {
    util::ignore_sigpipe();  // as the program does at its start
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // `dir`/<name> records its arguments in "<name>.args" (one a line) and its pid in "<name>.pid", then runs `body`.
  void stub(const std::string& name, const std::string& body) {
    const auto script = dir / name;
    std::ofstream out(script);
    out << "#!/bin/bash\n"
        << "printf '%s\\n' \"$@\" > '" << (dir / (name + ".args")).string() << ".tmp'\n"
        << "mv '" << (dir / (name + ".args")).string() << ".tmp' '" << (dir / (name + ".args")).string() << "'\n"
        << "echo $$ > '" << (dir / (name + ".pid")).string() << ".tmp'\n"
        << "mv '" << (dir / (name + ".pid")).string() << ".tmp' '" << (dir / (name + ".pid")).string() << "'\n"
        << body << "\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string args(const std::string& name) { return audio_slurp(dir / (name + ".args")); }
  pid_t pid(const std::string& name) {
    if (!pontra::test::eventually([&] { return fs::exists(dir / (name + ".pid")); })) return 0;
    return static_cast<pid_t>(std::atoi(audio_slurp(dir / (name + ".pid")).c_str()));
  }

  pontra::test::TempDir dir;
  LinuxPlatform platform;
  std::string old_path_;
};

TEST_F(SoundTools, ProbesAskParecFirstAndPacatOnlyWhenParecWorks) {
  struct Case {
    int parec_exit, pacat_exit;
    bool has_parec, has_pacat, pacat_asked;
  };
  for (const Case c : {Case{0, 0, true, true, true}, Case{0, 3, true, false, true}, Case{1, 0, false, false, false}}) {
    SCOPED_TRACE(testing::Message() << "parec " << c.parec_exit << ", pacat " << c.pacat_exit);
    fs::remove(dir / "pacat.args");
    stub("parec", "exit " + std::to_string(c.parec_exit));
    stub("pacat", "exit " + std::to_string(c.pacat_exit));
    EXPECT_EQ(platform.has_parec(), c.has_parec);
    EXPECT_EQ(args("parec"), "--version\n");
    fs::remove(dir / "pacat.args");
    EXPECT_EQ(platform.has_pacat(), c.has_pacat);
    EXPECT_EQ(fs::exists(dir / "pacat.args"), c.pacat_asked);
    if (c.pacat_asked) {
      EXPECT_EQ(args("pacat"), "--version\n");
    }
  }
}

TEST_F(SoundTools, EachCaptureRecordsItsSourceWithTheFixedCommandLine) {
  stub("parec", "exec sleep 600");
  struct Case {
    const char* what;
    std::function<Result<std::unique_ptr<CaptureHandle>>(std::shared_ptr<SampleSink>)> start;
    const char* source;
  };
  const Case cases[] = {
      {"computer sound", [&](auto s) { return platform.capture_computer_sound(s); }, "@DEFAULT_MONITOR@"},
      {"microphone", [&](auto s) { return platform.capture_microphone(s); }, "@DEFAULT_SOURCE@"},
      {"named microphone", [&](auto s) { return platform.capture_microphone_from("alsa_input.usb-1", s); },
       "@DEFAULT_SOURCE@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "parec.pid");
    auto handle = c.start(std::make_shared<RecordingSampleSink>());
    ASSERT_TRUE(handle) << handle.error().message;
    const pid_t child = pid("parec");
    ASSERT_GT(child, 0);
    EXPECT_EQ(args("parec"), std::string("--raw\n--format=float32le\n--latency-msec=20\n-d\n") + c.source +
                                 "\n--rate=48000\n--channels=2\n");
    EXPECT_EQ((*handle)->info(), std::nullopt);
    handle->reset();
    EXPECT_TRUE(audio_pid_gone(child)) << "killed and reaped when the handle goes";
  }
}

TEST_F(SoundTools, ARecordingCarriesTheBytesOfAnIncompleteSampleToTheNextRead) {
  ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
  stub("parec", "exec cat '" + (dir / "out").string() + "'");
  auto sink = std::make_shared<RecordingSampleSink>();
  auto handle = platform.capture_computer_sound(sink);
  ASSERT_TRUE(handle) << handle.error().message;
  const int fifo = ::open((dir / "out").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  const float values[2] = {0.25f, -0.75f};
  std::uint8_t bytes[8];
  std::memcpy(bytes, values, sizeof bytes);
  ASSERT_EQ(::write(fifo, bytes, 5), 5);
  ASSERT_TRUE(pontra::test::eventually([&] { return sink->all().size() == 1; }));
  EXPECT_EQ(sink->all(), std::vector<float>{0.25f}) << "one sample; one byte waits";
  ASSERT_EQ(::write(fifo, bytes + 5, 3), 3);
  ASSERT_TRUE(pontra::test::eventually([&] { return sink->all().size() == 2; }));
  EXPECT_EQ(sink->all(), (std::vector<float>{0.25f, -0.75f}));
  ::close(fifo);
}

TEST_F(SoundTools, AMissingToolIsReportedWithItsName) {
  ::setenv("PATH", dir.path().c_str(), 1);  // neither tool there
  auto capture = platform.capture_computer_sound(std::make_shared<RecordingSampleSink>());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().message.rfind("parec: ", 0), 0u) << capture.error().message;
  auto voice = platform.voice_playback();
  ASSERT_FALSE(voice);
  EXPECT_EQ(voice.error().message.rfind("pacat: ", 0), 0u) << voice.error().message;
  EXPECT_FALSE(platform.has_parec());
  EXPECT_FALSE(platform.has_pacat());
}

// The samples a stub pacat received, read at most 3840 bytes at a time at its own pace.
std::vector<float> played_samples(const fs::path& file) {
  const std::string bytes = audio_slurp(file);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST_F(SoundTools, PlaybackFeedsSilenceUntilPrimedThenWholeBlocksAndPadsAnUnderrun) {
  const auto file = dir / "played";
  // A consumer with a clock of its own: one block of 10 ms at a time.
  stub("pacat",
       "exec /usr/bin/python3 -c 'import sys, time\n"
       "out = open(sys.argv[1], \"ab\", buffering=0)\n"
       "while True:\n"
       "    b = sys.stdin.buffer.read(3840)\n"
       "    if not b: break\n"
       "    out.write(b)\n"
       "    time.sleep(0.002)\n' '" +
           file.string() + "'");
  auto sink = platform.voice_playback();
  ASSERT_TRUE(sink) << sink.error().message;
  const pid_t child = pid("pacat");
  ASSERT_GT(child, 0);
  EXPECT_EQ(args("pacat"),
            "--playback\n--raw\n--format=float32le\n--latency-msec=40\n--client-name=Pontra\n--stream-name=voice\n"
            "--rate=48000\n--channels=2\n");

  // 4,000 queued: below the start level, so only silence goes out and the samples stay queued.
  (*sink)->push(std::vector<float>(4000, 0.25f));
  const auto grown = [&](std::size_t blocks) {
    const auto before = fs::file_size(file);
    return pontra::test::eventually([&] { return fs::file_size(file) >= before + blocks * 3840; });
  };
  ASSERT_TRUE(pontra::test::eventually([&] { return fs::exists(file); }));
  ASSERT_TRUE(grown(4));
  for (float s : played_samples(file)) ASSERT_EQ(s, 0.0f);
  // 2,260 more: 6,260 queued, played in six whole blocks and one of 500 samples and 460 zeros.
  (*sink)->push(std::vector<float>(2260, 0.5f));
  ASSERT_TRUE(grown(10));
  const auto played = played_samples(file);
  const auto first = std::find_if(played.begin(), played.end(), [](float s) { return s != 0.0f; });
  ASSERT_NE(first, played.end());
  const auto at = static_cast<std::size_t>(first - played.begin());
  EXPECT_EQ(at % 960, 0u) << "playback starts at a block's start";
  ASSERT_GE(played.size(), at + 7 * 960);
  EXPECT_EQ(std::vector<float>(played.begin() + at, played.begin() + at + 4000), std::vector<float>(4000, 0.25f));
  EXPECT_EQ(std::vector<float>(played.begin() + at + 4000, played.begin() + at + 6260), std::vector<float>(2260, 0.5f));
  EXPECT_EQ(std::vector<float>(played.begin() + at + 6260, played.end()),
            std::vector<float>(played.size() - at - 6260, 0.0f))
      << "the underrun is padded, and waits for the start level again";

  sink->reset();
  EXPECT_TRUE(pontra::test::eventually([&] { return audio_pid_gone(child); })) << "killed and reaped after the stop";
}

TEST_F(SoundTools, APlaybackToolThatExitsEndsTheWriterNotTheProgram) {
  stub("pacat", "exit 0");
  auto sink = platform.voice_playback();
  ASSERT_TRUE(sink) << sink.error().message;
  const pid_t child = pid("pacat");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(pontra::test::eventually([&] { return audio_pid_gone(child); })) << "reaped by the writer";
  (*sink)->push(std::vector<float>(40000, 0.5f));  // pushes still work, trimmed, until the sink goes
}

}  // namespace
}  // namespace pontra::platform
