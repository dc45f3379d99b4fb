// The file check's folder resolution and walk, and the duplicate search with its digest.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "engine/modules/travok/duplicates.hpp"
#include "engine/modules/travok/walk.hpp"
#include "parse_json.hpp"
#include "travok_tree.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

// The listed paths relative to the root, joined by spaces.
std::string listed(const tv::WalkState& st, const fs::path& root) {
  std::string out;
  for (const auto& f : st.files) out += (out.empty() ? "" : " ") + tv::relative_to(root.string(), f.path);
  return out;
}

TEST(TravokWalk, OrderLinksQuarantineAndLimits) {
  Tree t;
  t.file("b", "1").file("a.txt", "22").file("a/z", "333").file(".hidden", "4");
  t.file("Travok quarantine/kept.pdf", "x").file("deep/Travok quarantine/kept.pdf", "x");
  t.file("travok QUARANTINE/seen", "x");
  t.link("link-file", t / "b").link("link-dir", t / "a");
  ::mkfifo((t / "fifo").c_str(), 0644);

  ModuleRun run;
  tv::WalkState all;
  EXPECT_EQ(tv::travok_walk(t.root().string(), true, 100, all, run.ctx), std::nullopt);
  EXPECT_EQ(listed(all, t.root()), ".hidden a/z a.txt b travok QUARANTINE/seen");
  EXPECT_EQ(all.files[1].size, 3u);
  EXPECT_FALSE(all.truncated);

  tv::WalkState flat;
  tv::travok_walk(t.root().string(), false, 100, flat, run.ctx);
  EXPECT_EQ(listed(flat, t.root()), ".hidden a.txt b");

  tv::WalkState cut;
  tv::travok_walk(t.root().string(), true, 3, cut, run.ctx);
  EXPECT_EQ(listed(cut, t.root()), ".hidden a/z a.txt");
  EXPECT_TRUE(cut.truncated);

  // A link given as the root is followed.
  TempDir other;
  fs::create_directory_symlink(t / "a", other / "to-a");
  tv::WalkState via;
  tv::travok_walk((other / "to-a").string(), true, 100, via, run.ctx);
  ASSERT_EQ(via.files.size(), 1u);
  EXPECT_EQ(via.files[0].path, (other / "to-a" / "z").string());
}

TEST(TravokWalk, UnreadableFoldersAreCountedAndTheFirstFiftyListed) {
  Tree t;
  t.file("open/f.txt", "x");
  for (int i = 0; i < 51; ++i) {
    const std::string name = fmt::format("locked{:02}", i);
    t.file(name + "/secret", "x");
    fs::permissions(t / name, fs::perms::owner_all);
  }
  const auto root = t.root().string();
  const std::string out = as_nobody([&] {
    ModuleRun run;
    tv::WalkState st;
    tv::travok_walk(root, true, 1000, st, run.ctx);
    return std::to_string(st.files.size()) + " " + std::to_string(st.no_access) + " " +
           std::to_string(st.no_access_paths.size()) + " " + tv::relative_to(root, st.no_access_paths.back());
  });
  EXPECT_EQ(out, "1 51 50 locked49");

  fs::permissions(t.root(), fs::perms::owner_all);
  const std::string self = as_nobody([&] {
    ModuleRun run;
    tv::WalkState st;
    tv::travok_walk(root, true, 1000, st, run.ctx);
    return std::to_string(st.files.size()) + " " + std::to_string(st.no_access) + " " + st.no_access_paths.at(0);
  });
  EXPECT_EQ(self, "0 1 " + root);
  fs::permissions(t.root(), fs::perms(0755));
}

TEST(TravokWalk, ATreeDeeperThanTheDescriptorLimitIsWalkedWhole) {
  // Every level holds "a", the next level "d" and "z": the z files come after the whole subtree, so the walk
  // must come back to folders it had to close.
  constexpr int kDepth = 150;
  Tree t;
  std::string rel;
  std::string want;
  std::string after;
  for (int i = 0; i < kDepth; ++i) {
    t.file(rel + "a", "1").file(rel + "z", "22");
    want += (want.empty() ? "" : " ") + rel + "a";
    after = " " + rel + "z" + after;
    rel += "d/";
  }
  want += after;
  const auto root = t.root();
  const std::string out = in_child([&] {
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("no limit");
    ModuleRun run;
    tv::WalkState st;
    const auto stop = tv::travok_walk(root.string(), true, 10'000, st, run.ctx);
    return stop.value_or("") + std::to_string(st.files.size()) + (listed(st, root) == want ? " in order" : " astray");
  });
  EXPECT_EQ(out, std::to_string(2 * kDepth) + " in order");
}

TEST(TravokWalk, ResolvesTheRootFromThePathArgument) {
  Tree home;
  home.file("docs/x.pdf", "x").file("notes.txt", "x");
  const char* old_home = ::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.root().c_str(), 1);
  const auto cwd = fs::current_path();
  fs::current_path(home.root());
  const struct {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({"path":"~"})", home.root().string()},
      {R"({"path":"~/docs"})", (home / "docs").string()},
      {R"({"path":"~\\/docs"})", (home / "docs").string()},
      {R"({"path":"docs"})", "docs"},
      {R"({"path":"~docs"})", "not_found"},
      {R"({"path":"notes.txt"})", "not_found"},
      {R"({"path":"~/missing"})", "not_found"},
      {R"({"path":""})", "bad_args"},
      {R"({"path":7})", "bad_args"},
      {R"({})", "bad_args"},
      {R"([])", "bad_args"},
  };
  for (const auto& c : cases) {
    const auto r = tv::resolve_scan_root(parse(c.args));
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.args;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(tv::resolve_scan_root(parse(R"({"path":"~"})")).error().message, "not_found");
  fs::current_path(cwd);
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(TravokDigest, EqualsSha256sumAndStopsOnCancel) {
  Tree t;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 2654435761u >> 13);
  t.file("big.bin", big).file("empty", "");
  ModuleRun run;
  for (const char* name : {"big.bin", "empty"}) {
    const auto path = (t / name).string();
    const auto d = tv::file_content_digest(path, run.ctx);
    ASSERT_TRUE(d) << name;
    std::string hex;
    for (auto b : *d) hex += fmt::format("{:02x}", b);
    FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    char out[65] = {};
    ASSERT_EQ(std::fread(out, 1, 64, p), 64u);
    ::pclose(p);
    EXPECT_EQ(hex, out) << name;
  }
  EXPECT_EQ(tv::file_content_digest((t / "missing").string(), run.ctx).error(), ENOENT);
  *run.cancel = true;
  EXPECT_EQ(tv::file_content_digest((t / "big.bin").string(), run.ctx).error(), EINTR);
}

struct Dups {
  json::Value summary;
  std::optional<std::string> stop;
};

Dups duplicates(const Tree& t, bool names, std::optional<std::vector<std::string>> types = std::nullopt,
                ModuleRun* with = nullptr) {
  ModuleRun own;
  ModuleRun& run = with ? *with : own;
  tv::WalkState st;
  tv::travok_walk(t.root().string(), true, 1000, st, run.ctx);
  std::size_t budget = 200'000;
  auto d = tv::find_duplicates(st.files, t.root().string(), types, names, budget, run.ctx);
  return {std::move(d.summary), std::move(d.stop)};
}

TEST(TravokDuplicates, GroupsCountsAndOrder) {
  Tree t;
  const std::string ten(10'000'000, 'T');
  t.file("e1", "").file("e2", "");
  t.file("x/copy3", ten).file("copy1", ten).file("copy2", ten);
  t.file("same-size-1", "abcd").file("same-size-2", "abce");
  t.file("mb/a", std::string(1'000'000, 'a')).file("mb/b", std::string(1'000'000, 'a'));
  t.file("mb/c", std::string(1'000'000, 'a'));
  t.file("mb15/a", std::string(1'500'000, 'b')).file("mb15/b", std::string(1'500'000, 'b'));
  const auto d = duplicates(t, true);
  EXPECT_EQ(d.stop, std::nullopt);
  EXPECT_EQ(json::write(d.summary), R"({"files":5,"groups":3,"list":[)"
                                    R"({"count":3,"files":["copy1","copy2","x/copy3"],"size":10000000},)"
                                    R"({"count":3,"files":["mb/a","mb/b","mb/c"],"size":1000000},)"
                                    R"({"count":2,"files":["mb15/a","mb15/b"],"size":1500000}],)"
                                    R"("truncated":false,"wasted":23500000})");
  // Without names the groups carry no paths.
  EXPECT_EQ(json::write(duplicates(t, false).summary.find("list")->if_array()->at(0)),
            R"({"count":3,"size":10000000})");
}

TEST(TravokDuplicates, TypesFilterAndTheTwentyNameCap) {
  Tree t;
  t.file("a.txt", "same text").file("b.txt", "same text");
  t.file("p1.png", png(1, 1)).file("p2.png", png(1, 1));
  const auto images = duplicates(t, true, std::vector<std::string>{"image"});
  EXPECT_EQ(json::write(*images.summary.find("list")),
            R"([{"count":2,"files":["p1.png","p2.png"],"size":)" + std::to_string(png(1, 1).size()) + "}]");
  EXPECT_EQ(*duplicates(t, true).summary.find("groups"), json::Value(2u));
  EXPECT_EQ(*duplicates(t, true, std::vector<std::string>{}).summary.find("groups"), json::Value(0u));

  Tree many;
  for (int i = 0; i < 25; ++i) many.file(fmt::format("c{:02}", i), "copy");
  const auto d = duplicates(many, true);
  const auto& group = d.summary.find("list")->if_array()->at(0);
  EXPECT_EQ(*group.find("count"), json::Value(25u));
  EXPECT_EQ(group.find("files")->if_array()->size(), 20u);
  EXPECT_EQ(group.find("files")->if_array()->back(), json::Value("c19"));
  EXPECT_EQ(*d.summary.find("truncated"), json::Value(true));
  EXPECT_EQ(*duplicates(many, false).summary.find("truncated"), json::Value(false));
}

TEST(TravokDuplicates, ACancelWhileHashingKeepsTheGroupsFoundSoFar) {
  Tree t;
  // Sizes are hashed smallest first, so the small pair is complete before the big files are read.
  t.file("s1", "tiny").file("s2", "tiny");
  const std::string big(8 << 20, 'B');
  t.file("big1", big).file("big2", big);
  ModuleRun run;
  run.ctx.progress = [&](std::uint8_t pct, std::string_view note) {
    run.notes.emplace_back(pct, std::string(note));
    if (pct > 90) *run.cancel = true;  // after the first big file: the second one's hashing is cut short
  };
  const auto d = duplicates(t, true, std::nullopt, &run);
  EXPECT_EQ(d.stop, "cancelled");
  EXPECT_EQ(json::write(*d.summary.find("list")), R"([{"count":2,"files":["s1","s2"],"size":4}])");
  for (const auto& [pct, note] : run.notes) {
    EXPECT_EQ(note, "duplicates");
    EXPECT_GE(pct, 90);
    EXPECT_LE(pct, 99);
  }
}

}  // namespace
}  // namespace pontra::test
