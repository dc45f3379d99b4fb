#include "engine/util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace pontra::util {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Files in `dir` whose name contains ".tmp": what a failed or finished write must not leave behind.
std::vector<std::string> temp_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  test::TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST(AtomicTempPath, KeepsTheWholeFileName) {
  struct Case {
    const char* path;
    const char* temp;
  };
  const Case cases[] = {
      {"config.json", "config.json.tmp4242.17.00000000000000ab"},
      {"portal_token", "portal_token.tmp4242.17.00000000000000ab"},
      {".hidden", ".hidden.tmp4242.17.00000000000000ab"},
      {"a.b.c", "a.b.c.tmp4242.17.00000000000000ab"},
      {"/data/x.key", "/data/x.key.tmp4242.17.00000000000000ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.path, 4242, 17, 0xab), fs::path(c.temp)) << c.path;
  EXPECT_NE(atomic_temp_path("/d/x.json", 7, 7, 1), atomic_temp_path("/d/x.key", 7, 7, 1));
  EXPECT_NE(atomic_temp_path("/d/x.json", 7, 7, 1), atomic_temp_path("/d/x.json", 7, 8, 1));
  EXPECT_EQ(atomic_temp_path("/d/x", 1, 2, ~std::uint64_t{0}), fs::path("/d/x.tmp1.2.ffffffffffffffff"));
}

TEST(ProcessTempPath, TheExtensionGivesWayToTmpAndTheProcessId) {
  struct Case {
    const char* path;
    const char* temp;
  };
  const Case cases[] = {
      {"/home/u/Pontra-klucz-ratunkowy.txt", "/home/u/Pontra-klucz-ratunkowy.tmp4242"},
      {"/d/config.json", "/d/config.tmp4242"},
      {"/d/portal_token", "/d/portal_token.tmp4242"},
      {"/d/.hidden", "/d/.hidden.tmp4242"},
      {"/d/a.b.c", "/d/a.b.tmp4242"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_temp_path(c.path, 4242), fs::path(c.temp)) << c.path;
}

TEST_F(AtomicWrite, CreatesPrivateFileAndFolder) {
  const fs::path target = dir_ / "new" / "deeper" / "identity.key";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("secret")));
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_TRUE(temp_leftovers(target.parent_path()).empty());
}

TEST_F(AtomicWrite, ReplacesWiderFileAndTightensExistingFolder) {
  const fs::path folder = dir_ / "data";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path target = folder / "config.json";
  put_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);

  const std::vector<std::uint8_t> bytes = {'{', '}'};
  ASSERT_TRUE(write_file_atomic(target, std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  ASSERT_TRUE(write_file_atomic(target, std::string_view()));
  EXPECT_EQ(read_file(target), "");
}

TEST_F(AtomicWrite, LeftoverTempOfAnEarlierRunIsLeftAlone) {
  const fs::path target = dir_ / "access.json";
  const fs::path stale = atomic_temp_path(target, ::getpid(), ::gettid(), 0);
  put_file(stale, "half-written by a crashed run");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("[]")));
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_EQ(read_file(stale), "half-written by a crashed run");
  EXPECT_EQ(temp_leftovers(dir_.path()), std::vector<std::string>{stale.filename().string()});
}

// Each case prepares a situation in which one step fails; the old target (if any) must survive unchanged and no
// temporary file may remain.
TEST_F(AtomicWrite, FailureLeavesOldTargetAndNoTemp) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;  // returns the target path
    std::vector<int> errnos;                         // acceptable errno values
    const char* kind;
  };
  const Case cases[] = {
      {"rename onto a non-empty folder",
       [](const fs::path& d) {
         fs::create_directories(d / "t.json" / "inside");
         return d / "t.json";
       },
       {EISDIR, ENOTEMPTY, EEXIST},
       nullptr},
      {"parent is a regular file",
       [](const fs::path& d) {
         put_file(d / "plain", "keep");
         return d / "plain" / "t.json";
       },
       {ENOTDIR, EEXIST},
       "io_error"},
      {"temporary name too long for the folder",
       [](const fs::path& d) {
         const fs::path t = d / (std::string(250, 'n') + ".json");
         put_file(t, "keep");
         return t;
       },
       {ENAMETOOLONG},
       "io_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = c.setup(dir.path());
    const bool was_file = fs::is_regular_file(target);
    const std::string before = was_file ? read_file(target) : "";

    const auto r = write_file_atomic(target, std::string_view("new"));
    ASSERT_FALSE(r);
    EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), r.error().sys_errno), c.errnos.end()) << r.error().message;
    if (c.kind != nullptr) {
      EXPECT_EQ(io_error_kind(r.error()), c.kind);
    }

    if (was_file) {
      EXPECT_EQ(read_file(target), before);
    }
    if (fs::is_directory(target)) {
      EXPECT_FALSE(fs::is_empty(target));
    }
    std::error_code ec;
    if (fs::is_directory(target.parent_path(), ec)) {
      EXPECT_TRUE(temp_leftovers(target.parent_path()).empty());
    }
  }
}

TEST_F(AtomicWrite, RefusesPathWithNulByte) {
  put_file(dir_ / "a", "keep");
  const std::string raw = (dir_ / "a").string() + std::string("\0b", 2);
  const auto r = write_file_atomic(fs::path(raw), std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno, EINVAL);
  EXPECT_EQ(io_error_kind(r.error()), "io_error");
  EXPECT_EQ(read_file(dir_ / "a"), "keep");
}

// x.json and x.key differ only in their extension; written at the same time they must not disturb each other.
TEST_F(AtomicWrite, ConcurrentWritesOfSiblingsDoNotCollide) {
  const fs::path folder = dir_ / "keys";
  const fs::path targets[] = {folder / "x.json", folder / "x.key"};
  constexpr int kRounds = 150;
  std::vector<std::string> failures[2];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string content = targets[t].filename().string() + " round " + std::to_string(i);
          if (auto r = write_file_atomic(targets[t], std::string_view(content)); !r) {
            failures[t].push_back(r.error().message);
          }
        }
      });
    }
  }
  for (int t = 0; t < 2; ++t) {
    EXPECT_TRUE(failures[t].empty()) << failures[t].front();
    EXPECT_EQ(read_file(targets[t]), targets[t].filename().string() + " round " + std::to_string(kRounds - 1));
  }
  EXPECT_TRUE(temp_leftovers(folder).empty());
}

// Threads writing one target at once: every write succeeds, the file always holds one writer's whole content
// (never a mix or a cut), and no temporary file stays behind.
TEST_F(AtomicWrite, ConcurrentWritesOfOneTargetEachLandWhole) {
  const fs::path target = dir_ / "config.json";
  constexpr int kWriters = 3;
  constexpr int kRounds = 60;
  std::vector<std::string> contents;
  for (int t = 0; t < kWriters; ++t) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + t)));
  ASSERT_TRUE(write_file_atomic(target, std::string_view(contents[0])));

  std::atomic<bool> done{false};
  std::vector<std::string> failures[kWriters];
  std::vector<std::size_t> bad_reads;
  {
    std::jthread reader([&] {
      while (!done.load()) {
        const std::string seen = read_file(target);
        if (std::find(contents.begin(), contents.end(), seen) == contents.end()) bad_reads.push_back(seen.size());
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (auto r = write_file_atomic(target, std::string_view(contents[t])); !r) {
            failures[t].push_back(r.error().message);
          }
        }
      });
    }
    writers.clear();
    done.store(true);
  }
  for (int t = 0; t < kWriters; ++t) EXPECT_TRUE(failures[t].empty()) << failures[t].front();
  EXPECT_TRUE(bad_reads.empty()) << bad_reads.size() << " reads saw a partial file, the first of " << bad_reads.front()
                                 << " bytes";
  EXPECT_NE(std::find(contents.begin(), contents.end(), read_file(target)), contents.end());
  EXPECT_TRUE(temp_leftovers(dir_.path()).empty());
}

TEST(ReadFileBounded, WholeFileUpToTheLimitAndNothingBeyond) {
  test::TempDir dir;
  const std::string binary("a\0b\r\n", 5);
  put_file(dir / "exact", std::string(16, 'x'));
  put_file(dir / "over", std::string(17, 'x'));
  put_file(dir / "empty", "");
  put_file(dir / "binary", binary);

  EXPECT_EQ(read_file_bounded(dir / "exact", 16), std::string(16, 'x'));
  EXPECT_EQ(read_file_bounded(dir / "over", 16), std::nullopt);
  EXPECT_EQ(read_file_bounded(dir / "over", 17), std::string(17, 'x'));
  EXPECT_EQ(read_file_bounded(dir / "empty", 16), std::string());
  EXPECT_EQ(read_file_bounded(dir / "binary", 16), binary);
  EXPECT_EQ(read_file_bounded(dir / "missing", 16), std::nullopt);

  // Files longer than one read step, under a bound far above them and at their exact size.
  const std::string large(300'001, 'y');
  put_file(dir / "large", large);
  EXPECT_EQ(read_file_bounded(dir / "large", std::size_t{1} << 30), large);
  EXPECT_EQ(read_file_bounded(dir / "large", large.size()), large);
  EXPECT_EQ(read_file_bounded(dir / "large", large.size() - 1), std::nullopt);
}

TEST(IoErrorKind, MapsErrnoAndInternalCodes) {
  struct Case {
    Error error;
    const char* kind;
  };
  const Case cases[] = {
      {Error("open", ENOENT), "not_found"},
      {Error("open", EACCES), "access_denied"},
      {Error("unlink", EPERM), "access_denied"},
      {Error("create", EEXIST), "exists"},
      {Error("write", ENOSPC), "no_space"},
      {Error("write", EDQUOT), "io_error"},
      {Error("write", EROFS), "io_error"},
      {Error("open", ENOTDIR), "io_error"},
      {Error("open", EISDIR), "io_error"},
      {Error("rmdir", ENOTEMPTY), "io_error"},
      {Error("open", ENAMETOOLONG), "io_error"},
      {Error("open", EINVAL), "io_error"},
      {Error("write", EINTR), "io_error"},
      {Error("short write", EIO), "io_error"},
      {Error("not_found"), "not_found"},
      {Error("exists"), "exists"},
      // An errno decides over a message that happens to read like a code.
      {Error("not_found", ENOSPC), "no_space"},
      {Error("file vanished"), "io_error"},
      {Error(), "io_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_error_kind(c.error), c.kind) << c.error.message << " errno " << c.error.sys_errno;
  }
}

}  // namespace
}  // namespace pontra::util
