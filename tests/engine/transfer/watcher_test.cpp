// The host clipboard watcher over a fake clipboard: ticks are fed by the test, several back to back like missed
// ticks, and each pass is waited for through the end-flag test that follows it.

#include "engine/transfer/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/watcher_session.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer {
namespace {

using WatchClipboard = pontra::test::FakePlatform::Clipboard;

// A clipboard content built field by field.
struct WatchBoard {
  WatchClipboard b;
  WatchBoard& text(std::string t) {
    b.text = std::move(t);
    return *this;
  }
  WatchBoard& concealed() {
    b.concealed = true;
    return *this;
  }
  WatchBoard& files(std::vector<std::filesystem::path> f) {
    b.files = std::move(f);
    return *this;
  }
  WatchBoard& image(platform::ClipboardImage i) {
    b.image = std::move(i);
    return *this;
  }
  WatchBoard& sequence(std::uint64_t n) {
    b.sequence = n;
    return *this;
  }
};

session::Perm watch_perm(bool clipboard, bool files = false, bool from_host = false) {
  session::Perm p;
  p.clipboard = clipboard;
  p.files = files;
  p.files_from_host = from_host;
  return p;
}

platform::ClipboardImage watch_picture(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  return platform::ClipboardImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, shade)};
}

class WatcherRig : public ::testing::Test {
 protected:
  void SetUp() override {
    pontra::test::SessionHarness::logs();
    h.build();
    control = h.open_control();
    h.shared->clip->clip_bin.set(bin);
    h.shared->perm->set(watch_perm(true));
    session::clipboard_enabled(*h.shared);
  }
  void TearDown() override { stop(); }

  void start() {
    auto s = clip_watch_session(h.shared, h.runtime.blocking());
    auto real_ended = s.ended;
    s.ended = [this, real_ended] {
      checks.fetch_add(1);
      return real_ended();
    };
    if (encode) s.encode_png = encode;
    auto [tx, rx] = rt::Channel<rt::Tick>();
    ticks.emplace(std::move(tx));
    task.emplace(h.runtime.spawn(clipboard_watch_run(control, std::move(s), std::move(rx))));
    ASSERT_TRUE(pontra::test::eventually([&] { return checks.load() >= 1; }));
    expected = 1;
  }
  // `n` ticks at once, then every pass they start has run.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) ticks->send(rt::Tick{});
    expected += n;
    ASSERT_TRUE(pontra::test::eventually([&] { return checks.load() >= expected; })) << "passes did not run";
  }
  void stop() {
    ticks.reset();
    if (task) {
      ASSERT_TRUE(task->wait_for(std::chrono::seconds(10)).has_value());
    }
    task.reset();
  }

  void board(WatchBoard& held) { h.platform->set_clipboard(held.b); }
  std::vector<std::string> clips() const {
    std::vector<std::string> out;
    for (const auto& v : control->sent_tagged("clip")) out.emplace_back(*v.find("text")->as_string());
    return out;
  }
  std::vector<json::Value> sent_of(const std::string& tag) const { return control->sent_tagged(tag); }
  std::vector<json::Value> blob_headers() const { return bin->sent_tagged("blob"); }
  std::vector<session::to_host::Transfer> transfers() {
    std::vector<session::to_host::Transfer> out;
    for (auto& m : h.host_messages()) {
      if (auto* t = std::get_if<session::to_host::Transfer>(&m)) out.push_back(std::move(*t));
    }
    return out;
  }
  static int count_lines(const std::vector<pontra::test::LogRecord>& logs, const std::string& text) {
    return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const auto& r) { return r.message == text; }));
  }

  pontra::test::SessionHarness h;
  std::shared_ptr<pontra::test::MemoryPeerChannel> control;
  std::shared_ptr<pontra::test::MemoryPeerChannel> bin = std::make_shared<pontra::test::MemoryPeerChannel>("clip-bin");
  std::function<std::optional<std::vector<std::uint8_t>>(const platform::ClipboardImage&)> encode;
  std::optional<rt::Sender<rt::Tick>> ticks;
  std::optional<rt::Task> task;
  std::atomic<int> checks{0};
  int expected = 0;
};

TEST_F(WatcherRig, TextOnceNotEchoedAndNotSentWhenCopiedWhileClosed) {
  start();
  board(WatchBoard().text("alpha"));
  tick(3);  // missed ticks back to back
  EXPECT_EQ(clips(), std::vector<std::string>{"alpha"});

  // What the viewer itself put on the host clipboard is not sent back.
  h.shared->last_viewer_clip.set(std::string("from viewer"));
  board(WatchBoard().text("from viewer"));
  tick();
  EXPECT_EQ(clips().size(), 1u);

  // Copied while the viewer does not receive: not sent once it does; a different text then is.
  h.shared->clip_viewer_accepts = false;
  session::clipboard_enabled(*h.shared);
  board(WatchBoard().text("secret while closed"));
  tick();
  h.shared->clip_viewer_accepts = true;
  session::clipboard_enabled(*h.shared);
  tick();
  EXPECT_EQ(clips().size(), 1u);
  board(WatchBoard().text("beta"));
  tick();
  EXPECT_EQ(clips(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(WatcherRig, ConcealedItemLoggedOnceJournalledAndNeverSent) {
  start();
  board(WatchBoard().text("hunter2").concealed());
  tick(2);
  board(WatchBoard().text("hunter2"));
  tick(2);
  EXPECT_TRUE(clips().empty());
  auto logs = pontra::test::SessionHarness::logs();
  EXPECT_EQ(count_lines(
                logs, "sesja " + h.shared->session_id + ": schowek hosta poufny (np. haslo z menedzera) - nie wysylam"),
            1);
  EXPECT_EQ(count_lines(logs, "sesja " + h.shared->session_id + ": schowek hosta znowu zwykly"), 1);
  auto entries = h.journal_entries("clipboard");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(*entries[0].find("dir"), json::Value("from_host"));
  EXPECT_EQ(*entries[0].find("state"), json::Value("skipped_concealed"));
}

TEST_F(WatcherRig, TextCountsCharactersAndFailedSendIsNotRetried) {
  start();
  board(WatchBoard().text("żółć").image(watch_picture(2, 2, 9)));  // text and picture: the text only
  tick();
  ASSERT_EQ(clips().size(), 1u);
  EXPECT_TRUE(blob_headers().empty());
  auto t = transfers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, "text");
  EXPECT_EQ(t[0].total, 4u);

  board(WatchBoard().text("ąęł"));
  tick();
  t = transfers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].total, 3u);  // characters, not bytes

  pontra::test::SessionHarness::logs();
  control->fail_sends("message too large");
  board(WatchBoard().text(std::string(300000, 'x')));
  tick(3);
  auto logs = pontra::test::SessionHarness::logs();
  EXPECT_EQ(
      count_lines(logs, "sesja " + h.shared->session_id + ": schowek - wyslanie tekstu do podgladu: message too large"),
      1);
  EXPECT_TRUE(transfers().empty());
}

TEST_F(WatcherRig, FilesStopTextAndOfferOnlyWhenTheListChanges) {
  pontra::test::TempDir dir;
  pontra::test::put(dir.path() / "a.txt", "aa");
  pontra::test::put(dir.path() / "b.txt", "bbb");
  start();
  const std::vector<std::filesystem::path> ab{dir.path() / "a.txt", dir.path() / "b.txt"};
  board(WatchBoard().text("ignored").files(ab).image(watch_picture(2, 2, 1)));
  tick(2);
  auto offers = sent_of("files_offer");
  ASSERT_EQ(offers.size(), 1u);
  // Clipboard permission alone: names withheld.
  EXPECT_EQ(json::write(*offers[0].find("files")), "[]");
  EXPECT_EQ(*offers[0].find("total")->as_u64(), 5u);
  EXPECT_EQ(*offers[0].find("needs_approval")->as_bool(), true);
  EXPECT_TRUE(clips().empty());
  EXPECT_TRUE(blob_headers().empty());

  // Reordered: a new offer, now with names.
  h.shared->perm->set(watch_perm(true, true, true));
  board(WatchBoard().files(std::vector<std::filesystem::path>{ab[1], ab[0]}));
  tick();
  offers = sent_of("files_offer");
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].find("needs_approval"), nullptr);
  EXPECT_EQ(json::write(*offers[1].find("files")),
            R"([{"dir":false,"i":0,"path":"b.txt","size":3},{"dir":false,"i":1,"path":"a.txt","size":2}])");

  // Without any clipboard or file permission nothing is offered.
  h.shared->perm->set(watch_perm(false));
  board(WatchBoard().files(ab));
  tick();
  EXPECT_EQ(sent_of("files_offer").size(), 2u);
}

TEST_F(WatcherRig, PictureLimitIsInclusiveAndSkippedOnesAreNotRetried) {
  // The encoder's output length follows the picture's width: 1 -> exactly the limit, 2 -> one byte more.
  encode = [](const platform::ClipboardImage& img) {
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(kClipImageMaxBytes + img.width - 1, 7));
  };
  start();
  board(WatchBoard().image(watch_picture(1, 1, 3)));
  tick(2);
  auto headers = blob_headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(*headers[0].find("kind")->as_string(), "image");
  EXPECT_EQ(*headers[0].find("size")->as_u64(), kClipImageMaxBytes);
  auto t = transfers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, "image");
  EXPECT_EQ(t[0].total, kClipImageMaxBytes);

  pontra::test::SessionHarness::logs();
  board(WatchBoard().image(watch_picture(2, 1, 3)));
  tick(3);
  EXPECT_EQ(blob_headers().size(), 1u);
  EXPECT_EQ(count_lines(pontra::test::SessionHarness::logs(), "schowek: obraz 33554433 B ponad limit - pomijam"), 1);
}

TEST_F(WatcherRig, GateLineOnceThenOnlyOnChange) {
  h.shared->perm->set(watch_perm(false));
  start();
  board(WatchBoard().text("t1"));
  tick(3);
  const std::string off =
      "sesja " + h.shared->session_id + ": schowek hosta -> podglad wylaczony (brak uprawnienia schowka)";
  const std::string on = "sesja " + h.shared->session_id + ": schowek hosta -> podglad wlaczony";
  auto logs = pontra::test::SessionHarness::logs();
  EXPECT_EQ(count_lines(logs, off), 1);
  EXPECT_EQ(count_lines(logs, on), 0);
  EXPECT_TRUE(clips().empty());

  h.shared->perm->set(watch_perm(true));
  tick(2);
  logs = pontra::test::SessionHarness::logs();
  EXPECT_EQ(count_lines(logs, on), 1);
  EXPECT_EQ(count_lines(logs, off), 0);

  // Permission on but the viewer does not receive: no gate line at all.
  h.shared->clip_viewer_accepts = false;
  h.shared->perm->set(watch_perm(false));
  tick();
  h.shared->perm->set(watch_perm(true));
  tick();
  EXPECT_EQ(count_lines(pontra::test::SessionHarness::logs(), off), 1);
}

TEST_F(WatcherRig, UnchangedSequenceReadsNothing) {
  start();
  board(WatchBoard().text("seq").sequence(5));
  tick();
  ASSERT_EQ(clips().size(), 1u);
  const int reads = h.platform->clipboard_reads();
  tick(3);
  EXPECT_EQ(h.platform->clipboard_reads(), reads);
  // A permission change is a change too, as is a new sequence value.
  h.shared->perm->set(watch_perm(true, true));
  tick();
  EXPECT_GT(h.platform->clipboard_reads(), reads);
  board(WatchBoard().text("seq 2").sequence(6));
  tick();
  EXPECT_EQ(clips(), (std::vector<std::string>{"seq", "seq 2"}));
}

// A clipboard owner can take its time to answer, so no read may hold one of the runtime's workers.
TEST_F(WatcherRig, ClipboardReadsRunOffTheRuntimesWorkers) {
  auto ex = h.runtime.executor();
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  ASSERT_NE(io, nullptr);
  std::atomic<int> reads{0}, on_worker{0};
  h.platform->on_clipboard_read = [io, &reads, &on_worker] {
    reads.fetch_add(1);
    if (io->running_in_this_thread()) on_worker.fetch_add(1);
  };
  start();
  board(WatchBoard().text("one").concealed());
  tick();
  board(WatchBoard().text("two").sequence(3));
  tick();
  board(WatchBoard().image(watch_picture(2, 2, 1)).sequence(4));
  tick();
  stop();
  h.platform->on_clipboard_read = nullptr;
  EXPECT_GT(reads.load(), 5);
  EXPECT_EQ(on_worker.load(), 0);
}

TEST_F(WatcherRig, EndsAtTheSessionsEndFlag) {
  start();
  h.shared->ended = true;
  ticks->send(rt::Tick{});
  ASSERT_TRUE(task->wait_for(std::chrono::seconds(10)).has_value());
}

}  // namespace
}  // namespace pontra::transfer
