// The tools folder's place, the status lines and the tool-runner mode over real run folders.

#include "engine/tools/status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/tools/dirs.hpp"
#include "support/temp_dir.hpp"

namespace pontra::tools {
namespace {

using test::TempDir;

constexpr std::string_view kSpec =
    R"({"id":"halvik","version":"1.2","src":"/s","sha256":"ab","out":"/o","state":"/st","parent":42})";

TEST(ToolsDirTest, DataHomeIsAbsoluteXdgOrLocalShareUnderHome) {
  EXPECT_EQ(tools_dir_for(std::filesystem::path("/x/data"), std::filesystem::path("/home/ann")),
            std::filesystem::path("/x/data/Pontra/tools"));
  EXPECT_EQ(tools_dir_for(std::filesystem::path("rel/data"), std::filesystem::path("/home/ann")),
            std::filesystem::path("/home/ann/.local/share/Pontra/tools"));
  EXPECT_EQ(tools_dir_for(std::nullopt, std::filesystem::path("/home/ann")),
            std::filesystem::path("/home/ann/.local/share/Pontra/tools"));
  EXPECT_EQ(tools_dir_for(std::filesystem::path("rel"), std::nullopt), std::nullopt);
}

TEST(ToolsDirTest, CreatesTheFolderWithPrivateRunAndRecordFolders) {
  TempDir home;
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  const auto dir = tools_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.path() / "data" / "Pontra" / "tools");
  for (const char* sub : {"run", "launched"}) {
    struct stat st {};
    ASSERT_EQ(::stat((*dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(ToolStatusTest, LinesKeepTheDeclaredKeyOrder) {
  EXPECT_EQ(tool_status_json(status::Closing{}), R"({"t":"closing"})");
  EXPECT_EQ(tool_status_json(status::Error{"tool_unavailable"}), R"({"t":"error","code":"tool_unavailable"})");
  EXPECT_EQ(tool_status_json(status::Running{7, "Maker"}), R"({"t":"running","pid":7,"signer":"Maker"})");
  EXPECT_EQ(tool_status_json(status::Done{std::nullopt, true, {"a.pdf"}, {}}),
            R"({"t":"done","exit_code":null,"stopped":true,"reports":["a.pdf"],"left":[]})");
  EXPECT_EQ(tool_status_json(status::Done{-1, false, {}, {"x"}}),
            R"({"t":"done","exit_code":-1,"stopped":false,"reports":[],"left":["x"]})");
}

TEST(ToolRunnerTest, AValidSpecGetsOneUnavailableLinePerRun) {
  TempDir run;
  test::put(run / "spec.json", std::string(kSpec.substr(0, kSpec.size() - 1)) + R"(,"more":[1]})");
  EXPECT_EQ(tool_runner_main(run.path()), 2);
  EXPECT_EQ(tool_runner_main(run.path()), 2);
  EXPECT_EQ(test::slurp(run / "status.jsonl"),
            "{\"t\":\"error\",\"code\":\"tool_unavailable\"}\n{\"t\":\"error\",\"code\":\"tool_unavailable\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat((run / "status.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ToolRunnerTest, MissingUnreadableOrInvalidSpecsExitWithoutAStatusFile) {
  const std::string no_parent = R"({"id":"a","version":"1","src":"/s","sha256":"","out":"/o","state":"/s"})";
  for (const std::string& spec : {std::string("<none>"), std::string("<folder>"), std::string("not json"), no_parent,
                                  std::string(R"({"id":"a","version":"1","src":"/s","sha256":"","out":"/o",)"
                                              R"("state":"/s","parent":-1})")}) {
    TempDir run;
    if (spec == "<folder>") {
      std::filesystem::create_directory(run / "spec.json");
    } else if (spec != "<none>") {
      test::put(run / "spec.json", spec);
    }
    EXPECT_EQ(tool_runner_main(run.path()), 2) << spec;
    EXPECT_FALSE(std::filesystem::exists(run / "status.jsonl")) << spec;
  }
}

}  // namespace
}  // namespace pontra::tools
