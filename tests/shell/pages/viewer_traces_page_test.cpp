// What a live viewer session leaves on this computer: its own journal, opened when the picture goes live and
// closed with the end, both under the session's name and start, written through the page's command.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// The picture saved for the main window's list: a JPEG of 320 by 200 of what the canvas shows, read back here.
TEST_F(ViewerTracesPageTest, TheThumbnailIsAJpegOfThePicture) {
  go_live();
  bridge_->send_binary(pattern_frame(1280, 720));
  ASSERT_TRUE(acked(1));
  ASSERT_TRUE(wait_js(kLabel, "window.__viewerCounters().frames >= 1"));
  js(kLabel, R"((() => {
    window.__thumb = null;
    import('/assets/viewer/traces.js').then((m) => m.grabCanvas(document.querySelector('canvas'))).then(async (b) => {
      const img = await createImageBitmap(new Blob([b], { type: 'image/jpeg' }));
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
      window.__thumb = [b[0], b[1], img.width, img.height, ...px(80, 100), ...px(240, 100), ...px(160, 3)].join(',');
    }).catch((e) => { window.__thumb = 'error ' + e; });
    return 0;
  })())");
  ASSERT_TRUE(wait_js(kLabel, "window.__thumb !== null"));
  const std::string got = js(kLabel, "window.__thumb");
  std::vector<int> v;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find(',', at);
    v.push_back(std::atoi(got.substr(at, end - at).c_str()));
    at = end == std::string::npos ? got.size() : end + 1;
  }
  ASSERT_EQ(v.size(), 13u) << got;
  EXPECT_EQ(v[0], 0xFF);
  EXPECT_EQ(v[1], 0xD8);
  EXPECT_EQ(v[2], 320);
  EXPECT_EQ(v[3], 200);
  EXPECT_GT(v[4], 200) << "white on the left: " << got;
  EXPECT_GT(v[5], 200) << got;
  EXPECT_GT(v[6], 200) << got;
  EXPECT_GT(v[7], 200) << "red on the right: " << got;
  EXPECT_LT(v[8], 70) << got;
  EXPECT_LT(v[9], 70) << got;
  EXPECT_LT(v[10] + v[11] + v[12], 60) << "the letterbox is black: " << got;
}

}  // namespace
}  // namespace pontra::test
