#include "engine/log/logfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace pontra::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Wall = util::Clock::wall_time_point;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets a umask for the scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

Wall at(seconds s, nanoseconds extra = nanoseconds(0)) {
  return Wall(std::chrono::duration_cast<Wall::duration>(s + extra));
}

TEST(LogLevelFilter, ReadsTheLastSetting) {
  struct Case {
    std::optional<std::string_view> value;
    Level level;
  };
  const Case cases[] = {
      {std::nullopt, Level::info},
      {"", Level::info},
      {"debug", Level::debug},
      {"DEBUG", Level::debug},
      {"Trace", Level::trace},
      {"off", Level::off},
      {"error", Level::error},
      {"warn", Level::warn},
      {"signal=debug", Level::debug},
      {"signal=warn,session::engine=debug", Level::debug},
      {"debug,signal=warn", Level::warn},
      {"signal=", Level::info},
      {"debug ", Level::info},
      {" debug", Level::info},
      {"warning", Level::info},
      {"signal=warn,session", Level::info},
      {"\xff"
       "debug",
       Level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_level_filter(c.value), c.level) << (c.value ? *c.value : "<unset>");
  }
}

TEST(LogTargetFilter, QuietTargetsAndMaxLevel) {
  struct Case {
    Level max;
    Level level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      {Level::trace, Level::warn, "webrtc::peer", true}, {Level::trace, Level::info, "webrtc::peer", false},
      {Level::trace, Level::error, "rtc_mdns", true},    {Level::trace, Level::warn, "rtc_mdns::probe", false},
      {Level::trace, Level::info, "rtc_mdns", false},    {Level::trace, Level::warn, "rtcp", true},
      {Level::trace, Level::info, "rtcp", false},        {Level::trace, Level::debug, "iced", false},
      {Level::trace, Level::info, "sctp", false},        {Level::trace, Level::info, "dtls", false},
      {Level::trace, Level::info, "websocket", false},   {Level::trace, Level::warn, "websocket", true},
      {Level::trace, Level::info, "tls", false},         {Level::trace, Level::error, "tls", true},
      {Level::trace, Level::trace, "signal", true},      {Level::trace, Level::info, "session", true},
      {Level::trace, Level::info, "my_rtc", true},       {Level::info, Level::debug, "signal", false},
      {Level::info, Level::info, "signal", true},        {Level::warn, Level::info, "krv_core::logfile", false},
      {Level::off, Level::error, "signal", false},       {Level::trace, Level::off, "signal", false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    FileLogger logger(dir / "krv.log", c.max);
    EXPECT_EQ(logger.enabled(c.level, c.target), c.passes)
        << c.target << " level " << static_cast<int>(c.level) << " max " << static_cast<int>(c.max);
  }
}

TEST(LogLine, TimeAndLevelFormat) {
  struct Case {
    Wall time;
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {at(seconds(1'700'000'000), milliseconds(7)), Level::info, "1700000000.007 INFO  t: m\n"},
      {at(seconds(1'700'000'000), nanoseconds(7'999'999)), Level::warn, "1700000000.007 WARN  t: m\n"},
      {at(seconds(1'700'000'001), nanoseconds(999'999'999)), Level::error, "1700000001.999 ERROR t: m\n"},
      {at(seconds(0)), Level::debug, "0.000 DEBUG t: m\n"},
      {at(seconds(-5), milliseconds(250)), Level::trace, "0.000 TRACE t: m\n"},
      {at(seconds(0), nanoseconds(-1)), Level::info, "0.000 INFO  t: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.level, "t", "m", c.time), c.line);
}

// Text from outside (peer names, window titles, server replies) must not be able to start a line of its own.
TEST(LogLine, EscapesControlCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"col\tcol", "col\\tcol"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"next\xC2\x85line", "next\\u{85}line"},
      {"\xC2\x9F", "\\u{9f}"},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80"},
      {"bad\xff", "bad\\xff"},
      {"cut\xE2\x80", "cut\\xe2\\x80"},
      {"C:\\path\\n", "C:\\path\\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }

  const std::string line = format_line(Level::info, "peer\nx", "hi\n1700000000.000 ERROR app: forged", at(seconds(1)));
  EXPECT_EQ(line, "1.000 INFO  peer\\nx: hi\\n1700000000.000 ERROR app: forged\n");
}

class FileLoggerTest : public ::testing::Test {
 protected:
  fs::path log_path() const { return dir_ / "krv.log"; }

  test::TempDir dir_;
  util::ManualClock clock_{Wall(seconds(1'700'000'000))};
};

TEST_F(FileLoggerTest, AppendsFilteredLines) {
  put_file(log_path(), "earlier\n");
  FileLogger logger(log_path(), Level::info, clock_);
  logger.write(Level::info, "app", "one");
  logger.write(Level::debug, "app", "hidden");
  logger.write(Level::info, "webrtc::ice", "hidden");
  clock_.advance(milliseconds(1'042));
  logger.write(Level::warn, "webrtc::ice", "two");
  logger.flush();
  EXPECT_EQ(read_file(log_path()),
            "earlier\n"
            "1700000000.000 INFO  app: one\n"
            "1700000001.042 WARN  webrtc::ice: two\n");
}

TEST_F(FileLoggerTest, RotatesOnlyAboveFiveMebibytes) {
  const std::string line = "1700000000.000 INFO  app: next\n";
  struct Case {
    std::size_t size;
    bool rotates;
  };
  for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
    SCOPED_TRACE(c.size);
    test::TempDir dir;
    const fs::path path = dir / "krv.log";
    put_file(path, std::string(c.size, 'x'));
    put_file(dir / "krv.log.1", "older generation");
    FileLogger logger(path, Level::info, clock_);
    logger.write(Level::info, "app", "next");
    if (c.rotates) {
      EXPECT_EQ(read_file(path), line);
      EXPECT_EQ(fs::file_size(dir / "krv.log.1"), c.size);
    } else {
      EXPECT_EQ(fs::file_size(path), c.size + line.size());
      EXPECT_EQ(read_file(dir / "krv.log.1"), "older generation");
    }
  }
}

// Whatever the umask, only this user can read the log: the new file, the one made after a rotation and one an older
// version left open to others.
TEST_F(FileLoggerTest, TheLogFileIsPrivateUnderAPermissiveUmask) {
  const Umask open_to_all(0);
  {
    FileLogger logger(log_path(), Level::info, clock_);
    logger.write(Level::info, "app", "new");
    EXPECT_EQ(mode_of(log_path()), 0600u);
    put_file(log_path(), std::string(5'242'881, 'x'));
    logger.write(Level::info, "app", "rotated");
    EXPECT_EQ(read_file(log_path()), "1700000000.000 INFO  app: rotated\n");
    EXPECT_EQ(mode_of(log_path()), 0600u);
  }
  ASSERT_EQ(::chmod(log_path().c_str(), 0666), 0);
  FileLogger again(log_path(), Level::info, clock_);
  again.write(Level::info, "app", "reopened");
  EXPECT_EQ(mode_of(log_path()), 0600u);
}

TEST_F(FileLoggerTest, FailedRotationKeepsLoggingInSameFile) {
  put_file(log_path(), std::string(5'242'881, 'x'));
  fs::create_directories(dir_ / "krv.log.1" / "occupied");
  FileLogger logger(log_path(), Level::info, clock_);
  logger.write(Level::info, "app", "a");
  logger.write(Level::info, "app", "b");
  const std::string tail = "1700000000.000 INFO  app: a\n1700000000.000 INFO  app: b\n";
  EXPECT_EQ(fs::file_size(log_path()), 5'242'881 + tail.size());
  EXPECT_TRUE(read_file(log_path()).ends_with(tail));
}

TEST_F(FileLoggerTest, RetriesOpeningAtEveryRecord) {
  const fs::path path = dir_ / "later" / "krv.log";
  FileLogger logger(path, Level::info, clock_);
  logger.write(Level::info, "app", "dropped");
  EXPECT_FALSE(fs::exists(path));
  fs::create_directory(dir_ / "later");
  logger.write(Level::info, "app", "kept");
  EXPECT_EQ(read_file(path), "1700000000.000 INFO  app: kept\n");
}

TEST_F(FileLoggerTest, ThreadsNeverInterleaveLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  FileLogger logger(log_path(), Level::info, clock_);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        const std::string payload(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.write(Level::info, "app", payload);
      });
    }
  }
  std::istringstream in(read_file(log_path()));
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    const std::string head = "1700000000.000 INFO  app: ";
    ASSERT_TRUE(l.size() == head.size() + 200 && l.starts_with(head) &&
                l.find_first_not_of(l.back(), head.size()) == std::string::npos && l.back() >= 'a' && l.back() <= 'd')
        << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDir, UnderHomeOrRelative) {
  EXPECT_EQ(log_dir_for_home("/home/ola"), fs::path("/home/ola/.local/state/dunmar-remote/logs"));
  EXPECT_EQ(log_dir_for_home(""), fs::path(".local/state/dunmar-remote/logs"));
}

TEST(LogTail, ReadsWholeLinesOfEachFile) {
  test::TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 1000; ++i) big += "line " + std::to_string(i) + " of the log\n";
  big.resize(1000);
  put_file(dir / "krv.log", big);
  put_file(dir / "krv.log.1", std::string(49, 'y') + "\n");
  fs::create_directory(dir / "agent");
  put_file(dir / "agent" / "krv.log", "no line feed in the tail at all, bad \xff byte");

  const auto tails = read_log_tail_in(dir.path(), 100);
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_EQ(tails[0].label, "krv.log");
  const std::string last100 = big.substr(900);
  EXPECT_EQ(tails[0].text, last100.substr(last100.find('\n') + 1));
  EXPECT_EQ(tails[1].label, "krv.log.1");
  EXPECT_EQ(tails[1].text, std::string(49, 'y') + "\n");
  EXPECT_EQ(tails[2].label, "agent/krv.log");
  EXPECT_EQ(tails[2].text, "no line feed in the tail at all, bad \xEF\xBF\xBD byte");

  // A cut without a line feed in what was read keeps all of it.
  const auto small = read_log_tail_in(dir.path(), 20);
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small[2].text, "l at all, bad \xEF\xBF\xBD byte");
}

TEST(LogTail, MissingFolderGivesNothing) {
  test::TempDir dir;
  EXPECT_TRUE(read_log_tail_in(dir / "absent", 1 << 20).empty());
}

}  // namespace
}  // namespace pontra::log
