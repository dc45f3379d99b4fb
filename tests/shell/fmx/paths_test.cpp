#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fmx_fixture.hpp"
#include "shell/core/fmx_state.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

class FmxPaths : public FmxTest {};

TEST_F(FmxPaths, LocalPathsAreAbsoluteWithoutParentStepsAndResolved) {
  fs::create_directories(dest() / "real" / "inner");
  fs::create_symlink(dest() / "real", dest() / "link");
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "bad_path"},
      {"relative/x", "bad_path"},
      {(dest() / "real" / ".." / "real").string(), "bad_path"},
      {(dest() / "missing").string(), "not_found"},
      {dest().string() + "//real/./inner", ""},
      {(dest() / "link" / "inner").string(), ""},
  };
  for (const auto& c : cases) {
    auto got = fmx::check_local_path(ctx(), c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, fs::canonical(dest() / "real" / "inner")) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, c.error) << c.path;
    }
  }
  // The data folder and credential stores are refused before they are read.
  EXPECT_EQ(fmx::check_local_path(ctx(), dir_.path().string()).error().message, "protected");
  fs::create_directories(dest() / ".ssh");
  put(dest() / ".ssh" / "id_ed25519", "key");
  EXPECT_EQ(fmx::check_local_path(ctx(), (dest() / ".ssh" / "id_ed25519").string()).error().message, "protected");
}

TEST_F(FmxPaths, RelativeEntryPathsJoinOnlyAsPlainNames) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/../b", std::nullopt}, {"./a", std::nullopt}, {"/a", std::nullopt},       {"a\\b", std::nullopt},
      {"c:x", std::nullopt},    {"", std::nullopt},    {"..", std::nullopt},       {"a//b", "a/b"},
      {"a/./b", "a/b"},         {"a/b/", "a/b"},       {".hidden/x", ".hidden/x"},
  };
  for (const auto& [rel, want] : cases) {
    const auto got = fmx::join_relative_path(rel);
    if (!want) {
      EXPECT_FALSE(got) << rel;
    } else {
      ASSERT_TRUE(got) << rel;
      EXPECT_EQ(got->generic_string(), *want) << rel;
    }
  }
}

TEST_F(FmxPaths, TheStagingFolderFollowsTheDestinationAndTheSource) {
  const auto a = fmx::fmx_staging_dir("/home/u/Downloads", "/srv/report.pdf");
  EXPECT_EQ(a, fmx::fmx_staging_dir("/home/u/Downloads", "/srv/report.pdf"));
  EXPECT_NE(a, fmx::fmx_staging_dir("/home/u/Downloads", "/srv/other.pdf"));
  EXPECT_NE(a, fmx::fmx_staging_dir("/home/u/Desktop", "/srv/report.pdf"));
  EXPECT_EQ(a.parent_path(), fs::path("/home/u/Downloads"));
  const std::string name = a.filename().string();
  ASSERT_EQ(name.size(), fmx::kStagingPrefix.size() + 16);
  EXPECT_TRUE(name.starts_with(fmx::kStagingPrefix));
  EXPECT_EQ(name.substr(fmx::kStagingPrefix.size()), sha_of("/home/u/Downloads\n/srv/report.pdf").substr(0, 16));
}

}  // namespace
}  // namespace pontra::test
