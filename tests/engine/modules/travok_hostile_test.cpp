// Hostile files: walks over millions of tiny structures stop soon after a cancel, wrapped sizes end at once, and
// huge declared tables or frames cost no large allocation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "engine/util/clock.hpp"
#include "travok_formats.hpp"

namespace pontra::test {
namespace {

using namespace std::string_literals;
using std::chrono::steady_clock;

// The calling thread's CPU time: what a walk spends after the cancel, which a loaded machine does not stretch.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A clock that sets the run's cancel flag the n-th time a check reads it, and notes the thread's CPU time then.
class CancellingClock : public util::Clock {
 public:
  CancellingClock(std::shared_ptr<std::atomic<bool>> cancel, int reads_before)
      : cancel_(std::move(cancel)), left_(reads_before) {}
  time_point now() const override {
    if (--left_ == 0) {
      cancel_->store(true);
      set_at_ = thread_cpu();
    }
    return steady_clock::now();
  }
  wall_time_point wall() const override { return std::chrono::system_clock::now(); }
  std::optional<std::chrono::nanoseconds> set_at() const { return set_at_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  mutable int left_;
  mutable std::optional<std::chrono::nanoseconds> set_at_;
};

// The growth of the peak resident memory while `fn` runs, in bytes (the peak is reset first).
template <class Fn>
std::int64_t peak_growth(Fn fn) {
  auto status = [](const char* key) -> std::int64_t {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key))) * 1024;
    return -1;
  };
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before = status("VmRSS:");
  fn();
  return status("VmHWM:") - before;
}

constexpr std::int64_t kMemoryLimit = 64ll << 20;

struct Hostile {
  const char* what;
  const char* name;
  std::function<void(std::ofstream&)> write;
  bool deep;
};

// Writes the file through a stream, so the test itself holds none of it in memory.
std::filesystem::path write_file(TravokFiles& files, const char* name, const std::function<void(std::ofstream&)>& w) {
  const auto p = files.path(name);
  std::ofstream out(p, std::ios::binary);
  w(out);
  return p;
}

TEST(TravokHostile, CancelDuringLongWalksEndsThemSoon) {
  const std::string ff(1 << 20, '\xFF');
  const std::string boxes = [] {
    std::string b;
    for (int i = 0; i < (1 << 17); ++i) b += be32(8) + "free";
    return b;
  }();
  const std::vector<Hostile> cases = {
      {"64 MiB of FF after a JPEG start", "fill.jpg",
       [&](std::ofstream& o) {
         o << "\xFF\xD8";
         for (int i = 0; i < 64; ++i) o << ff;
       },
       false},
      {"16 MiB of 8-byte boxes", "boxes.mp4",
       [&](std::ofstream& o) {
         o << box("ftyp", "isom");
         for (int i = 0; i < 16; ++i) o << boxes;
       },
       false},
      {"16 MiB of 8-byte boxes, deep", "boxes.mp4",
       [&](std::ofstream& o) {
         o << box("ftyp", "isom") << box("moov", box("mvhd", fill(8)));
         for (int i = 0; i < 16; ++i) o << boxes;
       },
       true},
  };
  for (const auto& c : cases) {
    TravokFiles files;
    const auto p = write_file(files, c.name, c.write);
    CancellingClock clock(files.run.cancel, 3);
    files.run.ctx.clock = &clock;
    files.run.ctx.deadline = steady_clock::now() + std::chrono::hours(1);
    std::string outcome;
    const auto grew = peak_growth([&] { outcome = files.judge_path(p, c.deep); });
    const auto ended = thread_cpu();
    EXPECT_EQ(outcome, "errno " + std::to_string(EINTR)) << c.what;
    ASSERT_TRUE(clock.set_at()) << c.what;
    EXPECT_LT(ended - *clock.set_at(), std::chrono::milliseconds(100)) << c.what;
    EXPECT_LT(grew, kMemoryLimit) << c.what;
  }
}

TEST(TravokHostile, DeadlineStopsTheWalkLikeCancel) {
  TravokFiles files;
  const auto p =
      write_file(files, "fill.jpg", [](std::ofstream& o) { o << "\xFF\xD8" << std::string(1 << 24, '\xFF'); });
  files.run.clock.advance(std::chrono::hours(2));  // past the deadline
  EXPECT_EQ(files.judge_path(p), "errno " + std::to_string(EINTR));
  EXPECT_FALSE(files.run.ctx.cancelled());
}

TEST(TravokHostile, HugeDeclarationsCostNoLargeAllocation) {
  TravokFiles files;
  // An OLE file whose header claims 2^20 FAT sectors and whose DIFAT chain lists sector 0 over and over, with a
  // directory chain that loops.
  const auto ole = write_file(files, "fat.doc", [](std::ofstream& o) {
    const std::uint32_t difat_sectors = 20'000;
    std::string h = ole_header(1, 1 << 20);
    h.replace(68, 8, le32(2) + le32(difat_sectors));
    h += le32(0) + fill(108 * 4, '\0');
    o << sized(h, 512);
    o << sized(le32(0xFFFFFFFD) + le32(1), 512, '\xFF');  // FAT: sector 1 follows itself
    o << sized(ole_dir_entry("Root Entry") + ole_dir_entry("Other"), 512);
    for (std::uint32_t i = 0; i < difat_sectors; ++i) o << fill(508) << le32(3 + i);
  });
  // A PNG declaring 60,000 x 60,000 pixels.
  const auto png_big = write_file(files, "big.png", [](std::ofstream& o) {
    o << "\x89PNG\r\n\x1A\n"s << png_ihdr(60000, 60000) << png_chunk("IDAT", raw_deflate(fill(1000)))
      << png_chunk("IEND", "");
  });
  // A PNG whose frame fits 512 MiB but not the file.
  const auto png_short = write_file(files, "short.png", [](std::ofstream& o) {
    o << "\x89PNG\r\n\x1A\n"s << png_ihdr(10000, 10000) << png_chunk("IDAT", raw_deflate(fill(1000)))
      << png_chunk("IEND", "");
  });
  // A box whose 64-bit size wraps the position.
  const auto wrap = write_file(files, "wrap.mp4", [](std::ofstream& o) {
    o << box("ftyp", "isom") << be32(1) << "moov" << be64(0xFFFFFFFFFFFFFFF8ull) << fill(64);
  });
  const struct {
    std::filesystem::path path;
    const char* want;
  } cases[] = {
      {ole, "bad_structure"},
      {png_big, "clean"},
      {png_short, "bad_image_data"},
      {wrap, "truncated"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    const auto grew = peak_growth([&] { outcome = files.judge_path(c.path, true); });
    EXPECT_EQ(outcome, c.want) << c.path;
    EXPECT_LT(grew, kMemoryLimit) << c.path;
  }
}

}  // namespace
}  // namespace pontra::test
