// The Debian package this build folder makes with cpack: lintian's verdict, the files a desktop needs, what the
// package says the program needs at run time, the stripped program with its symbols beside it, the menu entry
// that hands the program's links to it and the manual page made from its help.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "appconfig/app_context.hpp"
#include "appconfig/page_table.hpp"
#include "engine/util/run_program.hpp"
#include "shell/cli/command.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_output.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

const std::string kVersion = PONTRA_PACKAGE_VERSION;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The exit status and standard output of a tool that may fail.
struct Ran {
  bool ok = false;
  std::string out;
};
Ran run(std::vector<std::string> argv) {
  util::RunSpec spec;
  spec.argv = std::move(argv);
  spec.deadline = std::chrono::seconds(240);
  spec.max_output = 4 << 20;
  auto r = util::run_program(spec);
  if (!r) return {};
  return {r->exited_zero(), r->out};
}

// The package names of a relation field ("a (>= 1), b | c" gives a, b, c).
std::vector<std::string> names_in(const std::string& field) {
  std::vector<std::string> names;
  std::string name;
  bool in_version = false;
  for (char c : field + ",") {
    if (c == '(') in_version = true;
    if (c == ')') in_version = false;
    if (in_version || c == ')') continue;
    if (c == ',' || c == '|' || c == ' ' || c == '\n') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  return names;
}

class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const Ran made = run({PONTRA_CPACK, "-G", "DEB", "-B", dir_->path().string(), "--config",
                          std::string(PONTRA_BUILD_DIR) + "/CPackConfig.cmake"});
    ASSERT_TRUE(made.ok) << made.out;
    ASSERT_TRUE(fs::exists(deb())) << made.out;
    ASSERT_TRUE(tool_output({"dpkg-deb", "-x", deb().string(), root().string()}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path deb() { return dir_->path() / ("pontra_" + kVersion + "_amd64.deb"); }
  static fs::path root() { return dir_->path() / "root"; }
  static std::string field(const char* name) {
    return tool_output({"dpkg-deb", "-f", deb().string(), name}).value_or("");
  }
  static TempDir* dir_;
};
TempDir* DebianPackage::dir_ = nullptr;

TEST_F(DebianPackage, LintianFindsNoErrorAndNoWarning) {
  const Ran lint = run({"lintian", "--fail-on", "error,warning", deb().string()});
  EXPECT_TRUE(lint.ok) << lint.out;
  EXPECT_EQ(lint.out.find("\nW: "), std::string::npos) << lint.out;
}

TEST_F(DebianPackage, ItHoldsWhatADesktopNeedsBesideTheProgram) {
  std::vector<std::string> paths = {
      "usr/bin/pontra",
      "usr/share/applications/pontra.desktop",
      "usr/share/metainfo/" + appconfig::build_app_context(appconfig::embedded_pages())->identifier + ".metainfo.xml",
      "usr/share/icons/hicolor/scalable/apps/pontra.svg",
      "usr/share/man/man1/pontra.1.gz",
      "usr/share/doc/pontra/copyright",
      "usr/share/doc/pontra/changelog.gz",
  };
  for (const std::string& path : paths) EXPECT_TRUE(fs::is_regular_file(root() / path)) << path;

  // Each PNG is as large as its folder says: the width and height in its header.
  for (std::uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    const std::string png = read_file(root() / "usr/share/icons/hicolor" / name / "apps/pontra.png");
    ASSERT_GE(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << name;
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
             std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), size) << name;
    EXPECT_EQ(be32(20), size) << name;
  }

  const std::string metainfo = (root() / paths[2]).string();
  const Ran valid = run({"appstreamcli", "validate", "--no-net", metainfo});
  EXPECT_TRUE(valid.ok) << valid.out;
  EXPECT_NE(read_file(metainfo).find("<release version=\"" + kVersion + "\""), std::string::npos);
}

TEST_F(DebianPackage, ItNamesWhatTheProgramLoadsAndRunsAtRunTime) {
  const struct {
    const char* field;
    std::vector<std::string> names;
  } cases[] = {
      {"Depends", {"libwebkit2gtk-4.1-0", "libgtk-3-0"}},
      {"Recommends",
       {"pulseaudio-utils", "xdg-utils", "libopenh264-7", "xdg-desktop-portal", "xdg-desktop-portal-backend",
        "libpipewire-0.3-0", "libayatana-appindicator3-1", "pkexec", "desktop-file-utils"}},
      {"Suggests", {"zenity", "kdialog"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> names = names_in(field(c.field));
    for (const std::string& name : c.names) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << c.field << " lacks " << name;
    }
  }
  EXPECT_NE(field("Description").find("\n "), std::string::npos) << "an extended description";
}

TEST_F(DebianPackage, TheProgramIsStrippedAndItsDebugLinkNamesTheSymbolsBesideThePackage) {
  const std::string program = (root() / "usr/bin/pontra").string();
  const std::string debug_name = "pontra_" + kVersion + "_amd64.debug";
  const std::string sections = tool_output({"readelf", "-S", "-W", program}).value_or("");
  ASSERT_NE(sections.find(".text"), std::string::npos);
  EXPECT_EQ(sections.find(".symtab"), std::string::npos);
  EXPECT_NE(tool_output({"readelf", "--string-dump=.gnu_debuglink", program}).value_or("").find(debug_name),
            std::string::npos);
  const std::string debug = (dir_->path() / debug_name).string();
  EXPECT_NE(tool_output({"readelf", "-S", "-W", debug}).value_or("").find(".symtab"), std::string::npos);
  EXPECT_LT(fs::file_size(program), fs::file_size(PONTRA_PROGRAM));
  const Ran help = run({program, "--help"});
  EXPECT_TRUE(help.ok);
  EXPECT_EQ(help.out, cli::help_text() + "\n");
}

TEST_F(DebianPackage, TheMenuEntryStartsTheProgramAndTakesItsLinks) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  const std::string path = (root() / "usr/share/applications/pontra.desktop").string();
  ASSERT_TRUE(g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  const auto value = [&](const char* key, const char* locale = nullptr) {
    g_autofree char* v = locale ? g_key_file_get_locale_string(entry, "Desktop Entry", key, locale, nullptr)
                                : g_key_file_get_string(entry, "Desktop Entry", key, nullptr);
    return std::string(v ? v : "");
  };
  EXPECT_EQ(value("Exec"), "pontra %u");
  EXPECT_EQ(value("Icon"), "pontra");
  EXPECT_EQ(value("Name"), "Pontra");
  EXPECT_EQ(value("Name", "pl"), "Pontra");
  EXPECT_FALSE(value("Comment").empty());
  EXPECT_FALSE(value("Comment", "pl").empty());
  EXPECT_NE(value("Comment"), value("Comment", "pl"));

  const std::string types = value("MimeType");
  const std::vector<std::string> schemes = appconfig::build_app_context(appconfig::embedded_pages())->deep_link_schemes();
  ASSERT_FALSE(schemes.empty());
  for (const std::string& scheme : schemes) {
    EXPECT_NE((";" + types).find(";x-scheme-handler/" + scheme + ";"), std::string::npos) << types;
  }
}

TEST_F(DebianPackage, TheManualPageDescribesEachOptionOfTheHelp) {
  const std::string page =
      tool_output({"gzip", "-d", "-c", (root() / "usr/share/man/man1/pontra.1.gz").string()}).value_or("");
  ASSERT_NE(page.find(".TH PONTRA 1"), std::string::npos);
  const std::string help = cli::help_text();
  int options = 0;
  for (std::size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
    const std::size_t end = help.find(' ', at + 3);
    std::string option;
    for (char c : help.substr(at + 3, end - at - 3)) option += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(".B " + option), std::string::npos) << option;
    ++options;
  }
  EXPECT_GE(options, 5);
}

}  // namespace
}  // namespace pontra::test
