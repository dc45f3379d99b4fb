// The release notes as the about box reads them: the first body that could be read decides.

#include <gtest/gtest.h>

#include "shell/updater/about.hpp"
#include "updater_fixture.hpp"

namespace pontra::test {
namespace {

class ReleaseNotes : public UpdaterTest {
 protected:
  Result<commands::ReleaseNotes> notes(const std::vector<std::string>& paths) {
    use_endpoints(paths);
    return updater::release_notes(updater().options().notes_urls, updater().options().anchors, "1.2.3");
  }
};

TEST_F(ReleaseNotes, FirstReadableBodyDecidesAndItsJsonErrorIsFinal) {
  serve("/m", json_reply(R"({"version":"2.0.0","notes":"Szybsze łączenie\n<b>bez HTML</b>"})"));
  serve("/404", HttpsServer::response("HTTP/1.1 404 Not Found", "<html>nie ma</html>"));
  serve("/number", json_reply(R"({"version":"2.0.1","notes":7})"));
  serve("/array", json_reply(R"([1,2])"));

  struct Case {
    std::vector<std::string> paths;
    std::string version, notes;
  };
  for (const Case& c : std::vector<Case>{{{"unreachable", "/m"}, "2.0.0", "Szybsze łączenie\n<b>bez HTML</b>"},
                                         {{"/number", "/m"}, "2.0.1", ""},
                                         {{"/array", "/m"}, "", ""}}) {
    auto r = notes(c.paths);
    ASSERT_TRUE(r) << c.paths[0] << ": " << r.error().message;
    EXPECT_EQ(r->version, c.version) << c.paths[0];
    EXPECT_EQ(r->notes, c.notes) << c.paths[0];
  }

  auto html = notes({"/404", "/m"});
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().message.find("line 1"), std::string::npos) << html.error().message;
  EXPECT_EQ(heads("/m").size(), 1u) << "the second address is not asked after a body that is not JSON";

  auto only_second = notes({"unreachable"});
  auto neither = notes({"unreachable", "unreachable"});
  ASSERT_FALSE(neither);
  ASSERT_FALSE(only_second);
  EXPECT_EQ(neither.error().message, only_second.error().message);
}

}  // namespace
}  // namespace pontra::test
