// The viewer's clipboard in a real web view: the host's text written through the native command, the local text
// sent at focus, picked files offered and served from native reads with their SHA-256, the host's copied files
// received through the native receive commands and revealed, and a drop on the window offered and refused.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/blob.hpp"
#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

std::string clip_sha(std::string_view bytes) {
  return session::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class ViewerClipPageTest : public ViewerPageTest {
 protected:
  void SetUp() override {
    ViewerPageTest::SetUp();
    if (HasFatalFailure()) return;
    answer("clipx_demo", R"({"offer":false,"autoget":false})");
    answer("clipx_stamp", "null");
    answer("clip_read", "null");
    answer("clip_write", "null");
    answer("clipx_pick_free", "null");
    shell_->commands().add("clipx_image_get", [](ui::Invocation, ui::Responder r) { r.resolve_bytes(""); });
  }
  void live() {
    go_live(R"({"input":true,"clipboard":true,"files":true,"files_from_host":true})");
    if (HasFatalFailure()) return;
    bridge_->dc_msg(0, R"({"t":"clip_policy","send":true,"receive":true})");
    js(kLabel, "(document.querySelector('[data-role=clip]').click(), 0)");
    ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('aside.clip')"));
  }
  std::int64_t num(const json::Value& m, std::string_view key) {
    const json::Value* v = m.find(key);
    return v && v->as_i64() ? *v->as_i64() : -1;
  }
  // The page's texts on clip-bin after `from`, and the bytes of its binary pieces there.
  std::string binary_sent() {
    std::string out;
    for (const auto& m : bridge_->dc_texts(-1)) {
      const std::string piece(m.as_string().value_or(""));
      if (!piece.empty() && piece[0] == '\x01') out += piece.substr(1);
    }
    return out;
  }
};

TEST_F(ViewerClipPageTest, TextBothWaysAndPickedFilesServedWithTheirDigest) {
  const std::string data = "dane z tego komputera";
  answer("clip_read", R"("lokalny tekst")");
  answer("clipx_pick", "2");
  answer("clipx_pick_list", R"([{"i":0,"path":"raport.txt","size":21,"dir":false}])");
  answer("clipx_read_sha", "\"" + clip_sha(data) + "\"");
  std::vector<std::uint64_t> reads;
  shell_->commands().add("clipx_read", [&](ui::Invocation call, ui::Responder r) {
    const auto offset = static_cast<std::uint64_t>(call.args.find("offset")->as_i64().value_or(-1));
    reads.push_back(offset);
    r.resolve_bytes(data.substr(std::min<std::uint64_t>(offset, data.size())));
  });
  live();

  // The viewer's wishes, then the host's text onto the local clipboard.
  const json::Value policy = dc(0, "clip_policy");
  EXPECT_EQ(json::write(policy, json::Style::compact, json::KeyOrder::sorted),
            R"({"receive":true,"send":true,"t":"clip_policy"})");
  bridge_->dc_msg(0, R"({"t":"clip","text":"z hosta\nlinia 2"})");
  ASSERT_TRUE(wait_calls("clip_write"));
  EXPECT_EQ(json::write(calls("clip_write")[0].args), R"({"text":"z hosta\nlinia 2"})");

  // The window gains focus: the local text goes to the host.
  js(kLabel, "(window.dispatchEvent(new Event('focus')), 0)");
  const json::Value text = dc(0, "clip");
  EXPECT_EQ(str_of(text, "text"), "lokalny tekst");

  // Files chosen in the dialog: offered, then served when the host fetches them.
  js(kLabel, "(document.querySelector('[data-role=clip-pick]').click(), 0)");
  const json::Value offer = dc(0, "files_offer");
  ASSERT_TRUE(wait_calls("clipx_pick_list"));
  EXPECT_EQ(json::write(calls("clipx_pick_list")[0].args), R"({"token":2})");
  EXPECT_EQ(json::write(*offer.find("files"), json::Style::compact, json::KeyOrder::sorted),
            R"([{"dir":false,"i":0,"path":"raport.txt","size":21}])");
  const auto id = num(offer, "id");
  bridge_->dc_msg(0, R"({"t":"files_get","id":)" + std::to_string(id) + "}");
  const json::Value end = dc(1, "blob_end");
  EXPECT_EQ(str_of(end, "sha256"), clip_sha(data));
  EXPECT_EQ(json::write(bridge_->find_dc(1, "blob"), json::Style::compact, json::KeyOrder::sorted),
            R"({"i":0,"id":1,"kind":"file","offer":)" + std::to_string(id) + R"(,"size":21,"t":"blob"})");
  EXPECT_EQ(binary_sent(), data);
  EXPECT_EQ(reads, std::vector<std::uint64_t>{0});
  ASSERT_TRUE(wait_calls("clipx_pick_free"));
  EXPECT_EQ(json::write(calls("clipx_pick_free")[0].args), R"({"token":2})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('aside.clip .transfer.done')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('aside.clip .transfer.done .what').textContent"),
            "Wysyłanie: raport.txt");
  snapshot(kLabel, "viewer-clip");
}

TEST_F(ViewerClipPageTest, HostFilesAreReceivedAndRevealedAndADropIsOffered) {
  const std::string folder = "/home/t/Pobrane/Pontra/2026-12-16_10-00-00-7";
  answer("clipx_recv_begin", "null");
  answer("clipx_recv_file_end", "null");
  answer("clipx_recv_done", "\"" + folder + "\"");
  answer("clipx_reveal", "null");
  answer("clipx_pick_list",
         R"([{"i":0,"path":"notatki","size":0,"dir":true},{"i":1,"path":"notatki/a.md","size":4,"dir":false}])");
  std::vector<std::pair<std::string, std::string>> chunks;
  shell_->commands().add("clipx_recv_chunk", [&chunks](ui::Invocation call, ui::Responder r) {
    const std::string* id = call.header("x-id");
    const std::string* i = call.header("x-i");
    chunks.emplace_back((id ? *id : "") + "/" + (i ? *i : ""), call.body);
    r.resolve_json("null");
  });
  live();

  bridge_->dc_msg(0, R"({"t":"files_offer","id":7,"files":[{"i":0,"path":"zdjęcia","size":0,"dir":true},
    {"i":1,"path":"zdjęcia/plaża.txt","size":11,"dir":false}],"total":11,"count":1})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('aside.clip .offer .get')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('aside.clip .offer .what').textContent"), "zdjęcia");
  snapshot(kLabel, "viewer-clip-offer");
  js(kLabel, "(document.querySelector('aside.clip .offer .get').click(), 0)");
  const json::Value get = dc(0, "files_get");
  EXPECT_EQ(num(get, "id"), 7);
  ASSERT_EQ(call_count("clipx_recv_begin"), 1u);
  EXPECT_EQ(
      json::write(calls("clipx_recv_begin")[0].args, json::Style::compact, json::KeyOrder::sorted),
      R"({"files":[{"dir":true,"i":0,"path":"zdjęcia","size":0},{"dir":false,"i":1,"path":"zdjęcia/plaża.txt","size":11}],"id":7})");

  const std::string data = "hello world";
  bridge_->dc_msg(1, R"({"t":"blob","id":4,"kind":"file","size":11,"offer":7,"i":1})");
  bridge_->send_binary(std::string("\x01\x01", 2) + data.substr(0, 6));
  bridge_->send_binary(std::string("\x01\x01", 2) + data.substr(6));
  bridge_->dc_msg(1, R"({"t":"blob_end","id":4,"sha256":")" + clip_sha(data) + "\"}");
  bridge_->dc_msg(0, R"({"t":"files_done","id":7})");
  ASSERT_TRUE(wait_calls("clipx_recv_done"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], std::make_pair(std::string("7/1"), data));
  EXPECT_EQ(json::write(calls("clipx_recv_file_end")[0].args, json::Style::compact, json::KeyOrder::sorted),
            R"({"i":1,"id":7,"sha256":")" + clip_sha(data) + "\"}");
  EXPECT_EQ(json::write(calls("clipx_recv_done")[0].args), R"({"id":7})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('aside.clip .transfer.done .reveal')"));
  js(kLabel, "(document.querySelector('aside.clip .transfer.done .reveal').click(), 0)");
  ASSERT_TRUE(wait_calls("clipx_reveal"));
  EXPECT_EQ(json::write(calls("clipx_reveal")[0].args), R"({"dir":")" + folder + "\"}");

  // Files dragged over the window: the drop area, then the dropped pick offered; the host refuses it.
  emit(kLabel, "clipx-drag", R"({"phase":"enter","token":null})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.stage .drop')"));
  snapshot(kLabel, "viewer-clip-drop");
  emit(kLabel, "clipx-drag", R"({"phase":"drop","token":9})");
  ASSERT_TRUE(wait_calls("clipx_pick_list"));
  EXPECT_EQ(json::write(calls("clipx_pick_list")[0].args), R"({"token":9})");
  const json::Value offer = dc(0, "files_offer");
  EXPECT_FALSE(js(kLabel, "!!document.querySelector('.stage .drop')") == "true");
  bridge_->dc_msg(0,
                  R"({"t":"files_cancel","id":)" + std::to_string(num(offer, "id")) + R"(,"reason":"denied_by_host"})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('aside.clip .transfer.error')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('aside.clip .transfer.error .state').textContent"),
            "Osoba przy komputerze zdalnym odmówiła.");
  ASSERT_TRUE(wait_calls("clipx_pick_free"));
  EXPECT_EQ(json::write(calls("clipx_pick_free")[0].args), R"({"token":9})");
  snapshot(kLabel, "viewer-clip-transfers");
}

}  // namespace
}  // namespace pontra::test
