#include "shell/fmx/listing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "engine/util/json.hpp"
#include "fmx_fixture.hpp"
#include "support/env_setting.hpp"
#include "support/eventually.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

// The children of this process that ended and were not reaped.
int reveal_zombies() {
  int found = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(it->path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // After the name: " <state> <ppid> ".
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++found;
  }
  return found;
}

class FmxListing : public FmxTest {
 protected:
  std::vector<std::string> names(const commands::DirListing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    return out;
  }
};

TEST_F(FmxListing, ThePlacesAreFoldersListedOnce) {
  const fs::path home = fs::canonical(dest());
  fs::create_directories(home / "cfg");
  fs::create_directories(home / "Docs");
  put(home / "cfg" / "user-dirs.dirs",
      "XDG_DESKTOP_DIR=\"$HOME\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"" + (home / "Docs").string() +
          "\"\n");
  EnvSetting h("HOME", home.string());
  EnvSetting c("XDG_CONFIG_HOME", (home / "cfg").string());
  const auto places = fmx::fmx_places();
  EXPECT_EQ(names(places), (std::vector<std::string>{"home", "documents", "/"}));
  EXPECT_EQ(places.entries[1].path, (home / "Docs").string());
  EXPECT_EQ(call("fmx_list", R"({"path":""})"), ok(commands::dir_listing_json(places)));
}

TEST_F(FmxListing, AFolderListsFoldersFirstThenByLowerCasedName) {
  const fs::path d = dest() / "list";
  fs::create_directories(d / "z");
  for (const char* name : {"c", "B", "a", ".h", "x.pontra-pobieranie-1"}) put(d / name, "12");
  fs::create_directories(d / ".pontra-pobieranie-0123456789abcdef");
  put(d / ".pontra-pobieranie-file", "");
  fs::create_symlink(d / "z", d / "linked");
  fs::create_symlink(d / "gone", d / "broken");
  auto got = fmx::fmx_list_dir(ctx(), d.string());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(names(*got), (std::vector<std::string>{"linked", "z", ".h", "a", "B", "c", "x.pontra-pobieranie-1"}));
  EXPECT_EQ(got->path, fs::canonical(d).string());
  EXPECT_EQ(got->parent, fs::canonical(d).parent_path().string());
  EXPECT_FALSE(got->more);
  EXPECT_TRUE(got->entries[0].dir);
  EXPECT_EQ(got->entries[0].size, 0u);
  EXPECT_TRUE(got->entries[2].hidden);
  EXPECT_EQ(got->entries[3].size, 2u);
  EXPECT_GT(got->entries[3].mtime, 0u);
  // A linked folder lists under its real path; the root's parent is the empty text.
  auto linked = fmx::fmx_list_dir(ctx(), (d / "linked").string());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, fs::canonical(d / "z").string());
  auto root = fmx::fmx_list_dir(ctx(), "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parent, std::optional<std::string>(""));
  EXPECT_EQ(call("fmx_list", R"({"path":"x/.."})"), err("bad_path"));
  EXPECT_EQ(call("fmx_list", fmt::format(R"({{"path":"{}"}})", (d / "a").string())), err("io_error"));
  EXPECT_EQ(call("fmx_list", fmt::format(R"({{"path":"{}"}})", (d / "none").string())), err("not_found"));
}

TEST_F(FmxListing, AListingHoldsAtMostFiveThousandEntries) {
  const fs::path d = dest() / "full";
  fs::create_directories(d);
  for (int n = 0; n < 5'000; ++n) put(d / std::to_string(n), "");
  auto full = fmx::fmx_list_dir(ctx(), d.string());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 5'000u);
  EXPECT_FALSE(full->more);
  put(d / "extra", "");
  auto over = fmx::fmx_list_dir(ctx(), d.string());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->entries.size(), 5'000u);
  EXPECT_TRUE(over->more);
}

TEST_F(FmxListing, OnlyReceivedPathsAreRevealed) {
  const fs::path bin = dest() / "bin";
  fs::create_directories(bin);
  const fs::path record = dest() / "opened";
  put(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}.tmp' && mv '{}.tmp' '{}'\n",
                                    record.string(), record.string(), record.string()));
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  EnvSetting path("PATH", bin.string() + ":" + std::getenv("PATH"));
  const fs::path got = dest() / "Downloads" / "report.pdf";
  EXPECT_EQ(call("fmx_reveal", fmt::format(R"({{"path":"{}"}})", got.string())), err("bad_path"));
  {
    std::lock_guard lock(fmx().revealable_mutex);
    fmx().revealable.push_back(got);
  }
  EXPECT_EQ(call("fmx_reveal", fmt::format(R"({{"path":"{}"}})", got.string() + "/")), err("bad_path"));
  EXPECT_EQ(call("fmx_reveal", fmt::format(R"({{"path":"{}"}})", got.string())), ok("null"));
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(slurp(record), (dest() / "Downloads").string() + "\n");
  // The file manager ended and nobody waited for it in the command: it is reaped all the same.
  EXPECT_TRUE(eventually([] { return reveal_zombies() == 0; }));
}

}  // namespace
}  // namespace pontra::test
