// The packaging step's marking of a finished executable, on a small program that reads its own marker.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/tool_output.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> mark(const fs::path& file, const std::string& code) {
  return tool_output({PONTRA_CMAKE, "-DFILE=" + file.string(), "-DCODE=" + code, "-P", PONTRA_PACKAGE_KIND_SCRIPT});
}

TEST(PackageKindMarker, ThePackagingStepWritesTheKindTheProgramReads) {
  TempDir dir;
  const fs::path built = dir / "built";
  fs::copy_file(PONTRA_KIND_PROBE, built);
  EXPECT_EQ(tool_output({built.string()}), "unknown\n") << "a program run from its build tree";

  for (const auto& [code, kind] : {std::pair{"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}}) {
    const fs::path packaged = dir / code;
    fs::copy_file(built, packaged);
    ASSERT_TRUE(mark(packaged, code)) << code;
    EXPECT_EQ(tool_output({packaged.string()}), std::string(kind) + "\n") << code;
    EXPECT_EQ(fs::file_size(packaged), fs::file_size(built)) << code;
    // A marked program has no unmarked marker left: a second marking fails and changes nothing.
    EXPECT_FALSE(mark(packaged, "RPM")) << code;
    EXPECT_EQ(tool_output({packaged.string()}), std::string(kind) + "\n") << code;
  }
  EXPECT_FALSE(mark(built, "MSI")) << "only the kinds this system installs";
  EXPECT_FALSE(mark(dir / "missing", "DEB"));
  EXPECT_EQ(tool_output({built.string()}), "unknown\n");
}

}  // namespace
}  // namespace pontra::test
