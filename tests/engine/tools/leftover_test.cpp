// The leftover sweep over a temporary tools folder with real processes: records, run folders, kills and the
// one-day prune.

#include "engine/tools/leftover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/util/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::tools {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr std::string_view kRun = "run-0123456789abcdef";

// A pid that belonged to a process now gone and reaped.
std::uint32_t dead_pid() {
  util::ChildSpec spec;
  spec.argv = {"/bin/true"};
  auto child = util::ChildProcess::start(spec);
  EXPECT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  child->wait();
  return pid;
}

util::ChildProcess sleeper(const std::filesystem::path& cwd) {
  util::ChildSpec spec;
  spec.argv = {"sleep", "600"};
  spec.cwd = cwd;
  auto child = util::ChildProcess::start(spec);
  EXPECT_TRUE(child);
  return std::move(*child);
}

struct Tools {
  TempDir dir;
  std::filesystem::path records = dir / "launched";
  std::filesystem::path run_root = dir / "run";
  LinuxToolEnv env;
  LeftoverOptions options;

  Tools() {
    std::filesystem::create_directories(records);
    std::filesystem::create_directories(run_root);
    options.kill_settle = 0ms;
    options.removal.sleep = [](std::chrono::milliseconds) {};
  }

  std::filesystem::path record(const std::string& name, const std::string& work, std::uint32_t runner,
                               std::optional<std::uint32_t> pid = std::nullopt) {
    std::string text = R"({"id":"halvik-1","work":")" + work + R"(","runner":)" + std::to_string(runner) +
                       R"(,"cleanup":[1,2],"at":5)";
    if (pid) text += R"(,"pid":)" + std::to_string(*pid);
    text += "}";
    test::put(records / name, text);
    return records / name;
  }
  std::size_t sweep() { return cleanup_run_dir(records, run_root, env, options); }
};

std::vector<std::string> messages(log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : test::LogCapture::get().take())
    if (r.level == level && r.target == "krv_core::tools::leftover") out.push_back(r.message);
  return out;
}

TEST(RunDirNameTest, Table) {
  EXPECT_TRUE(is_run_dir_name("run-0123456789abcdef"));
  EXPECT_FALSE(is_run_dir_name("run-0123456789ABCDEF"));
  EXPECT_FALSE(is_run_dir_name("run-0123456789abcde"));
  EXPECT_FALSE(is_run_dir_name("run-0123456789abcdef0"));
  EXPECT_FALSE(is_run_dir_name("xun-0123456789abcdef"));
}

TEST(LeftoverTest, OnlyRecordNamesAreLookedAt) {
  Tools t;
  test::LogCapture::get().take();
  for (const char* name : {"a.JSON", ".json", "a.json.bak"}) t.record(name, "/elsewhere", dead_pid());
  EXPECT_EQ(t.sweep(), 0u);
  for (const char* name : {"a.JSON", ".json", "a.json.bak"}) EXPECT_TRUE(std::filesystem::exists(t.records / name));
  EXPECT_TRUE(messages(log::Level::warn).empty());
}

TEST(LeftoverTest, RecordsNamingFoldersOutsideTheRunRootLoseOnlyTheRecord) {
  Tools t;
  std::filesystem::create_directories(t.dir / "target");
  std::filesystem::create_directory_symlink(t.dir / "target", t.run_root / kRun);
  std::filesystem::create_directories(t.run_root / "run-0123456789ABCDEF");
  std::filesystem::create_directories(t.dir / "other" / kRun);
  const std::vector<std::string> works = {(t.run_root / kRun).string(), (t.run_root / "run-0123456789ABCDEF").string(),
                                          (t.run_root / "run-0123").string(), (t.dir / "other" / kRun).string()};
  test::LogCapture::get().take();
  for (std::size_t i = 0; i < works.size(); ++i) t.record("r" + std::to_string(i) + ".json", works[i], dead_pid());
  test::put(t.records / "broken.json", "{");
  EXPECT_EQ(t.sweep(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(t.records));
  const auto warnings = messages(log::Level::warn);
  EXPECT_EQ(warnings.size(), works.size()) << "a malformed record goes without a line";
  for (const std::string& w : works) {
    EXPECT_NE(
        std::find(warnings.begin(), warnings.end(), "narzedzia: pomijam wpis " + w + " spoza " + t.run_root.string()),
        warnings.end())
        << w;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(t.run_root / kRun));
  EXPECT_TRUE(std::filesystem::exists(t.dir / "target"));
  EXPECT_TRUE(std::filesystem::exists(t.dir / "other" / kRun));
}

TEST(LeftoverTest, ALivingRunnerLeavesEverything) {
  Tools t;
  const auto work = t.run_root / kRun;
  std::filesystem::create_directories(work);
  util::ChildProcess tool = sleeper(work);
  t.record("a.json", work.string(), static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(tool.pid()));
  EXPECT_EQ(t.sweep(), 0u);
  EXPECT_TRUE(std::filesystem::exists(t.records / "a.json"));
  EXPECT_TRUE(std::filesystem::exists(work));
  EXPECT_EQ(tool.try_wait(), std::nullopt);
}

TEST(LeftoverTest, ADeadRunnersToolIsKilledAndItsFolderAndRecordGo) {
  Tools t;
  const auto work = t.run_root / kRun;
  std::filesystem::create_directories(work / "sub");
  util::ChildProcess tool = sleeper(work / "sub");
  // A process that reuses an id but runs from elsewhere is not touched.
  util::ChildProcess stranger = sleeper(t.dir.path());
  t.record("a.json", work.string(), dead_pid(), static_cast<std::uint32_t>(tool.pid()));
  const auto other = t.run_root / "run-fedcba9876543210";
  std::filesystem::create_directories(other);
  t.record("b.json", other.string(), dead_pid(), static_cast<std::uint32_t>(stranger.pid()));
  t.record("c.json", (t.run_root / "run-00000000000000aa").string(), dead_pid());
  test::LogCapture::get().take();

  EXPECT_EQ(t.sweep(), 3u);
  const auto status = tool.wait_for(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(stranger.try_wait(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::is_empty(t.records));
  const auto infos = messages(log::Level::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "narzedzia: posprzatano po przerwanym halvik-1"), 3);
}

TEST(LeftoverTest, AFolderThatStaysKeepsItsRecord) {
  Tools t;
  const auto work = t.run_root / kRun;
  std::filesystem::create_directories(work);
  unsigned tries = 0;
  t.options.removal.remove = [&](const std::filesystem::path&) {
    ++tries;
    return std::make_error_code(std::errc::permission_denied);
  };
  t.record("a.json", work.string(), dead_pid());
  test::LogCapture::get().take();
  EXPECT_EQ(t.sweep(), 0u);
  EXPECT_EQ(tries, 10u);
  EXPECT_TRUE(std::filesystem::exists(t.records / "a.json"));
  const auto warnings = messages(log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "narzedzia: po halvik-1 zostalo [] (katalog usuniety: false)");
}

TEST(LeftoverPruneTest, EntriesOlderThanADayGoButPlainFilesStay) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const auto set_mtime = [](const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directory_symlink(dir / "target", dir / "exact");
  std::filesystem::create_directory_symlink(dir / "target", dir / "older");
  std::filesystem::create_directories(dir / "old_dir/inner");
  std::filesystem::create_directories(dir / "new_dir");
  test::put(dir / "old_file", "x");
  set_mtime(dir / "exact", now - 86'400s);
  set_mtime(dir / "older", now - 86'401s);
  set_mtime(dir / "old_dir", now - 200'000s);
  set_mtime(dir / "old_file", now - 200'000s);
  set_mtime(dir / "target", now - 200'000s);
  set_mtime(dir / "new_dir", now + 1000s);

  std::filesystem::create_directories(dir / "scan");
  for (const char* name : {"exact", "older", "old_dir", "old_file", "new_dir"})
    std::filesystem::rename(dir / name, dir / "scan" / name);
  set_mtime(dir / "scan/exact", now - 86'400s);
  set_mtime(dir / "scan/older", now - 86'401s);
  prune_old_entries(dir / "scan", now);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "scan/exact"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "scan/older"));
  EXPECT_FALSE(std::filesystem::exists(dir / "scan/old_dir"));
  EXPECT_TRUE(std::filesystem::exists(dir / "scan/old_file"));
  EXPECT_TRUE(std::filesystem::exists(dir / "scan/new_dir"));
  EXPECT_TRUE(std::filesystem::exists(dir / "target")) << "a link is removed, never followed";
}

}  // namespace
}  // namespace pontra::tools
