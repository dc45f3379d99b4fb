// The Linux tool environment: path templates, folders, payloads, zip archives made by Python's zipfile, the
// process watch and the retried removal.

#include "engine/tools/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/temp_dir.hpp"

namespace pontra::tools {
namespace {

using test::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Writes a zip archive with Python's zipfile: each entry is (name, content, create_system, external_attr).
struct ZipEntry {
  std::string name;
  std::string content;
  int system = 3;  // 3 Unix, 0 DOS
  unsigned long attr = 0;
};
void make_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
  std::string py = "import zipfile\nz = zipfile.ZipFile(r'" + out.string() + "', 'w')\n";
  for (const ZipEntry& e : entries) {
    py += "i = zipfile.ZipInfo(" + std::string("r'") + e.name + "')\ni.create_system = " + std::to_string(e.system) +
          "\ni.external_attr = " + std::to_string(e.attr) + "\nz.writestr(i, '" + e.content + "')\n";
  }
  py += "z.close()\n";
  const std::filesystem::path script = out.string() + ".py";
  test::put(script, py);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script.string()).c_str()), 0);
}

TEST(PathTemplateTest, Table) {
  const std::map<std::string, std::string> vars{
      {"TMPDIR", "/tmp"}, {"EMPTY", ""}, {"A", "/a"}, {"B", "b"}, {"REL", "rel"}};
  const auto lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  const std::optional<std::filesystem::path> home = std::filesystem::path("/home/ann");
  struct Case {
    std::string in;
    std::optional<std::string> out;
    bool with_home = true;
  } cases[] = {
      {"~/x/y", "/home/ann/x/y"},  {"~/x", std::nullopt, false}, {"%TMPDIR%/a", "/tmp/a"},
      {"%UNSET%/a", std::nullopt}, {"%EMPTY%/a", std::nullopt},  {"%REL%/a", std::nullopt},
      {"%A%%B%", "/ab"},           {"/lit/%B%", "/lit/b"},       {"/odd/%B", "/odd/b"},
      {"", std::nullopt},          {"relative", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = expand_path_template(c.in, c.with_home ? home : std::nullopt, lookup);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.out) << c.in;
  }
}

TEST(LinuxToolEnvTest, FoldersSignersAndPayloads) {
  TempDir dir;
  LinuxToolEnv env;
  ASSERT_TRUE(env.create_dir(dir / "a/b/c"));
  auto again = env.create_dir(dir / "a/b/c");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists");
  ASSERT_TRUE(env.create_private_dir(dir / "p/q"));
  EXPECT_EQ(mode_of(dir / "p/q"), 0700u);

  EXPECT_EQ(env.check_signer("/bin/true", {SignerKind::authenticode, ""}).error(), "Authenticode tylko na Windows");
  EXPECT_EQ(env.check_signer("/bin/true", {SignerKind::developer_id, ""}).error(), "Developer ID tylko na macOS");

  test::put(dir / "payload", "bytes");
  std::filesystem::create_directory(dir / "target");
  EXPECT_EQ(env.install_payload(PayloadKind::installer, "x", dir / "payload", dir / "target").error(),
            "os_unsupported");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "target"));
  auto file = env.install_payload(PayloadKind::file, "tool", dir / "payload", dir / "target");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, dir / "target/tool");
  EXPECT_EQ(test::slurp(*file), "bytes");
  EXPECT_EQ(mode_of(*file), 0700u);

  EXPECT_FALSE(env.watch_process(0).alive());
  EXPECT_TRUE(env.watch_process(::getpid()).alive());
  EXPECT_TRUE(env.watch_process(1).alive());
  EXPECT_EQ(env.read_file(dir / "payload"), "bytes");
  EXPECT_EQ(env.read_file(dir / "nothing"), std::nullopt);
  EXPECT_FALSE(env.path_present(OtherLocation{"HKLM\\x"}));
  EXPECT_FALSE(env.path_present(PathTemplate{"relative"}));
}

TEST(LinuxToolEnvTest, CleanupActions) {
  TempDir dir;
  LinuxToolEnv env;
  EXPECT_TRUE(env.run_cleanup_action(cleanup::Path{(dir / "missing").string()}));
  test::put(dir / "file", "x");
  EXPECT_TRUE(env.run_cleanup_action(cleanup::Path{(dir / "file").string()}));
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  std::filesystem::create_directories(dir / "tree/sub");
  EXPECT_TRUE(env.run_cleanup_action(cleanup::Path{(dir / "tree").string()}));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_EQ(env.run_cleanup_action(cleanup::Path{"nowhere"}).error(), "zla sciezka");
  EXPECT_EQ(env.run_cleanup_action(cleanup::RegKey{"HKCU\\X"}).error(), "polecenie nie powiodlo sie");
  EXPECT_EQ(env.run_cleanup_action(cleanup::Service{"svc"}).error(), "polecenie nie powiodlo sie");
}

TEST(ZipExtractTest, ModesFoldersAndTheInstalledEntry) {
  TempDir dir;
  make_zip(dir / "t.zip", {{"bin/", "", 3, (040755UL << 16)},
                           {"bin/tool", "run", 3, (0100755UL << 16)},
                           {"doc.txt", "doc", 3, (0100644UL << 16)},
                           {"dos.txt", "dos", 0, 0x20},
                           {"ro.txt", "ro", 0, 0x21}});
  LinuxToolEnv env;
  auto installed = env.install_payload(PayloadKind::zip, "bin/tool", dir / "t.zip", dir / "target");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, dir / "target/app/bin/tool");
  EXPECT_EQ(test::slurp(*installed), "run");
  EXPECT_EQ(mode_of(*installed), 0700u);
  EXPECT_EQ(mode_of(dir / "target/app/doc.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "target/app/dos.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "target/app/ro.txt"), 0400u);
}

TEST(ZipExtractTest, RefusesClimbingNamesAndContentOverTheCap) {
  TempDir dir;
  make_zip(dir / "evil.zip", {{"ok.txt", "fine"}, {"../evil", "bad"}});
  auto evil = extract_zip(dir / "evil.zip", dir / "out");
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error(), "zip: niebezpieczna sciezka ../evil");
  EXPECT_FALSE(std::filesystem::exists(dir / "evil"));

  make_zip(dir / "big.zip", {{"a", "12345"}, {"b", "67890"}});
  auto big = extract_zip(dir / "big.zip", dir / "big", 8);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "zip: za duza tresc");
  EXPECT_EQ(test::slurp(dir / "big/a"), "12345") << "files already written stay";
  EXPECT_TRUE(extract_zip(dir / "big.zip", dir / "fits", 10));

  test::put(dir / "junk.zip", "not an archive");
  auto junk = extract_zip(dir / "junk.zip", dir / "junk");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("zip: ")) << junk.error();
}

TEST(RemoveTreeTest, RetriesThenJudgesWhatIsLeft) {
  TempDir dir;
  unsigned waits = 0;
  RetryOptions counted;
  counted.sleep = [&](std::chrono::milliseconds w) {
    EXPECT_EQ(w.count(), 300);
    ++waits;
  };
  EXPECT_TRUE(remove_tree_retrying(dir / "missing", counted));
  EXPECT_EQ(waits, 0u);

  test::put(dir / "plain", "x");
  EXPECT_FALSE(remove_tree_retrying(dir / "plain", counted));
  EXPECT_EQ(waits, 10u);
  EXPECT_TRUE(std::filesystem::exists(dir / "plain"));

  std::filesystem::create_directories(dir / "tree/a/b");
  test::put(dir / "tree/a/b/f", "x");
  std::filesystem::create_directory_symlink(dir / "kept", dir / "tree/link");
  std::filesystem::create_directory(dir / "kept");
  const auto listed = list_tree(dir / "tree");
  const auto pos = [&](const std::filesystem::path& p) {
    return std::find(listed.begin(), listed.end(), p) - listed.begin();
  };
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_LT(pos(dir / "tree/a/b/f"), pos(dir / "tree/a/b"));
  EXPECT_LT(pos(dir / "tree/a/b"), pos(dir / "tree/a"));
  EXPECT_TRUE(remove_tree_retrying(dir / "tree", counted));
  EXPECT_TRUE(std::filesystem::exists(dir / "kept")) << "a link's target is not followed";
}

}  // namespace
}  // namespace pontra::tools
