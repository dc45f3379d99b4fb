// What a live viewer session leaves on this computer: its own journal, opened when the picture goes live and
// closed with the end, both under the session's name and start, written through the page's command.

#include <gtest/gtest.h>

#include <string>

#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class ViewerTracesPageTest : public ViewerPageTest {
 protected:
  void SetUp() override {
    ViewerPageTest::SetUp();
    if (HasFatalFailure()) return;
    answer("journal_append", "null");
    answer("thumb_save", "null");
  }
};

TEST_F(ViewerTracesPageTest, TheJournalOpensWhenLiveAndClosesWithTheEnd) {
  go_live();
  ASSERT_TRUE(wait_calls("journal_append"));
  const json::Value first = calls("journal_append")[0].args;
  const json::Value* session = first.find("session");
  ASSERT_TRUE(session && session->if_string());
  EXPECT_FALSE(session->if_string()->empty());
  EXPECT_EQ(json::write(*first.find("head")), R"({"target":")" + host_id_ + R"("})");
  EXPECT_EQ(*first.find("entries")->if_array()->at(0).find("k")->if_string(), "start");

  js(kLabel, "(document.querySelector('.toolbar .danger').click(), 0)");
  ASSERT_TRUE(wait_calls("journal_append", 2));
  const json::Value last = calls("journal_append")[1].args;
  EXPECT_EQ(json::write(*last.find("session")), json::write(*session));
  EXPECT_EQ(json::write(*last.find("started")), json::write(*first.find("started"))) << "one journal file";
  EXPECT_EQ(*last.find("entries")->if_array()->at(0).find("k")->if_string(), "end");
  settle();
  EXPECT_EQ(call_count("journal_append"), 2u);
}

}  // namespace
}  // namespace pontra::test
