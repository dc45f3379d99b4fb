// The host's file offers: building them from real files, and serving "files_get" over memory channels, with the
// host user's answer given by the test and the 60-second limit in virtual time.

#include "engine/transfer/offers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clip_fixture.hpp"
#include "engine/rt/timer.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer {
namespace {

namespace fs = std::filesystem;

// Waits in real time, so that a test can answer before the limit; the wait ends when the answer comes.
class RealWaitPacing final : public BlobPacing {
 public:
  rt::Awaitable<void> sleep(rt::Duration) override { co_await rt::sleep_for(std::chrono::seconds(20)); }
};

struct OfferBlobSeen {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> item;
  std::uint64_t size = 0;
  std::string bytes;
  bool ended = false;
  bool aborted = false;
};

class OfferRig : public ::testing::Test, public test::ClipFixture {
 protected:
  void SetUp() override { pontra::test::LogCapture::get().take(); }

  void grant(bool from_host) {
    session::Perm p;
    p.clipboard = true;
    p.files = true;
    p.files_from_host = from_host;
    perm->set(p);
  }

  std::optional<std::uint32_t> build(std::vector<fs::path> paths, bool withheld) {
    std::optional<std::uint32_t> id;
    run([](OfferRig* self, std::vector<fs::path> p, bool w, std::optional<std::uint32_t>* out) -> rt::Awaitable<void> {
      *out = co_await clip_offer_build(self->runtime.blocking(), std::move(p), self->clip, w);
    }(this, std::move(paths), withheld, &id));
    return id;
  }
  void fetch(std::uint32_t id) { run(clip_offer_fetch_task(clip, id)); }
  // Starts a fetch and answers its question once it is put.
  void fetch_answered(std::uint32_t id, bool allow, bool cancel_first = false) {
    auto task = runtime.spawn(clip_offer_fetch_task(clip, id));
    ASSERT_TRUE(pontra::test::eventually([&] { return clip->answers.with([&](auto& m) { return m.count(id) > 0; }); }));
    if (cancel_first) {
      clip->offers.with([&](auto& m) { m.at(id).cancel->store(true); });
    }
    clip_request_answer(*clip, id, allow);
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(30)).has_value());
  }

  std::vector<json::Value> control_of(const std::string& tag) const { return control->sent_tagged(tag); }
  // The blobs on "clip-bin" in order, with their bytes.
  std::vector<OfferBlobSeen> blobs() const {
    std::vector<OfferBlobSeen> out;
    for (const auto& m : bin->sent()) {
      if (m.binary) {
        out.back().bytes.append(m.data.begin(), m.data.end());
        continue;
      }
      auto v = json::parse(std::string(m.data.begin(), m.data.end()));
      const auto tag = *v->find("t")->as_string();
      if (tag == "blob") {
        OfferBlobSeen b;
        b.id = static_cast<std::uint32_t>(*v->find("id")->as_u64());
        b.size = *v->find("size")->as_u64();
        if (auto* i = v->find("i")) b.item = static_cast<std::uint32_t>(*i->as_u64());
        out.push_back(b);
      } else if (tag == "blob_end") {
        out.back().ended = true;
      } else if (tag == "blob_abort") {
        out.back().aborted = true;
      }
    }
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& t : transfers()) out.push_back(t.state);
    return out;
  }
  std::vector<std::string> record_states() {
    std::vector<std::string> out;
    for (auto& r : clip_records_take(*clip)) out.emplace_back(*r.value.find("state")->as_string());
    return out;
  }
  static bool logged(const std::string& text) {
    for (const auto& r : pontra::test::LogCapture::get().take()) {
      if (r.message == text) return true;
    }
    return false;
  }

  pontra::test::TempDir dir;
};

TEST_F(OfferRig, FolderOfTwoFilesWithNamesAndWithout) {
  fs::create_directory(dir.path() / "docs");
  pontra::test::put(dir.path() / "docs" / "z.txt", "zzz");
  pontra::test::put(dir.path() / "docs" / "a.txt", "aaaaa");
  auto named = build({dir.path() / "docs"}, false);
  ASSERT_TRUE(named);
  auto offers = control_of("files_offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(json::write(*offers[0].find("files")),
            R"([{"dir":true,"i":0,"path":"docs","size":0},{"dir":false,"i":1,"path":"docs/a.txt","size":5},)"
            R"({"dir":false,"i":2,"path":"docs/z.txt","size":3}])");
  EXPECT_EQ(*offers[0].find("total")->as_u64(), 8u);
  EXPECT_EQ(*offers[0].find("count")->as_u64(), 2u);
  EXPECT_EQ(offers[0].find("needs_approval"), nullptr);

  auto withheld = build({dir.path() / "docs"}, true);
  ASSERT_TRUE(withheld);
  EXPECT_NE(*withheld, *named);
  offers = control_of("files_offer");
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(json::write(*offers[1].find("files")), "[]");
  EXPECT_EQ(*offers[1].find("total")->as_u64(), 8u);
  EXPECT_EQ(*offers[1].find("count")->as_u64(), 2u);
  EXPECT_EQ(*offers[1].find("needs_approval")->as_bool(), true);
  EXPECT_EQ(states(), (std::vector<std::string>{"offered", "available"}));
  EXPECT_EQ(record_states(), (std::vector<std::string>{"offered", "available"}));
}

TEST_F(OfferRig, NothingOfferedForLinksOnlyOrTooManyItems) {
  pontra::test::put(dir.path() / "f", "x");
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  EXPECT_FALSE(build({dir.path() / "link"}, false));
  EXPECT_TRUE(logged("schowek: 1 pozycji ze schowka hosta, ale nic do wyslania (dowiazania / pliki specjalne)"));

  EXPECT_FALSE(build(std::vector<fs::path>(10'001, dir.path() / "f"), false));
  EXPECT_TRUE(logged("schowek: 10001 pozycji ze schowka hosta nie do wyslania (too_many_files)"));
  EXPECT_TRUE(build(std::vector<fs::path>(10'000, dir.path() / "f"), false));
  EXPECT_EQ(control_of("files_offer").size(), 1u);
}

TEST_F(OfferRig, NamedOfferStillAsksAndSendsEveryFileWhole) {
  grant(true);
  pontra::test::put(dir.path() / "big.bin", std::string(200'000, 'b'));
  pontra::test::put(dir.path() / "empty", "");
  clip->pacing = std::make_shared<RealWaitPacing>();
  auto id = build({dir.path() / "big.bin", dir.path() / "empty"}, false);
  ASSERT_TRUE(id);
  transfers();
  clip_records_take(*clip);

  fetch_answered(*id, true);
  auto xfers = control_of("xfer");
  ASSERT_FALSE(xfers.empty());
  EXPECT_EQ(*xfers[0].find("state")->as_string(), "awaiting_host");
  auto seen = blobs();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, std::string(200'000, 'b'));
  EXPECT_TRUE(seen[0].ended);
  // An empty file: its header, then at once its end.
  EXPECT_EQ(seen[1].size, 0u);
  EXPECT_TRUE(seen[1].bytes.empty());
  EXPECT_TRUE(seen[1].ended);
  EXPECT_EQ(control_of("files_done").size(), 1u);
  auto st = states();
  EXPECT_EQ(st.front(), "request");
  EXPECT_EQ(st.back(), "done");
  EXPECT_EQ(record_states(), (std::vector<std::string>{"start", "done"}));

  // A second fetch sends everything again, under new blob ids.
  clip->no_ask = true;
  fetch(*id);
  auto again = blobs();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[2].bytes, again[0].bytes);
  EXPECT_TRUE(again[2].ended && again[3].ended);
  EXPECT_GT(again[2].id, seen[1].id);
  EXPECT_EQ(control_of("files_done").size(), 2u);
}

TEST_F(OfferRig, RefusalsOfAFetch) {
  pontra::test::put(dir.path() / "a", "abc");
  auto named = build({dir.path() / "a"}, false);
  ASSERT_TRUE(named);

  // Named offer without files_from_host.
  grant(false);
  fetch(*named);
  // No answer within 60 s (virtual).
  grant(true);
  clip_records_take(*clip);
  fetch(*named);
  auto cancels = control_of("files_cancel");
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(*cancels[0].find("reason")->as_string(), "no_permission");
  EXPECT_EQ(*cancels[1].find("reason")->as_string(), "timeout");
  EXPECT_EQ(record_states(), std::vector<std::string>{"denied"});
  EXPECT_TRUE(clip->answers.with([](auto& m) { return m.empty(); }));

  // Cancelled while the host is asked, then allowed: refused all the same.
  clip->pacing = std::make_shared<RealWaitPacing>();
  fetch_answered(*named, true, true);
  cancels = control_of("files_cancel");
  ASSERT_EQ(cancels.size(), 3u);
  EXPECT_EQ(*cancels[2].find("reason")->as_string(), "denied_by_host");
  EXPECT_TRUE(blobs().empty());
}

TEST_F(OfferRig, OnlyTheSixteenNewestOffersAreKept) {
  pontra::test::put(dir.path() / "a", "abc");
  clip->no_ask = true;
  grant(true);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(*build({dir.path() / "a"}, false));
  fetch(ids[0]);
  fetch(ids[1]);
  auto cancels = control_of("files_cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(*cancels[0].find("id")->as_u64(), ids[0]);
  EXPECT_EQ(*cancels[0].find("reason")->as_string(), "unknown_offer");
  EXPECT_EQ(control_of("files_done").size(), 1u);
}

TEST_F(OfferRig, SourcesChangedAfterTheOffer) {
  clip->no_ask = true;
  grant(true);
  pontra::test::put(dir.path() / "1", "first file");
  pontra::test::put(dir.path() / "2", "second");
  pontra::test::put(dir.path() / "secret", "do not send");

  // Deleted: the files before it arrive whole, then "read_error".
  auto id = build({dir.path() / "1", dir.path() / "2"}, false);
  fs::remove(dir.path() / "2");
  fetch(*id);
  auto seen = blobs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, "first file");
  EXPECT_TRUE(seen[0].ended);
  auto cancels = control_of("files_cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(*cancels[0].find("reason")->as_string(), "read_error");
  EXPECT_EQ(states().back(), "error");

  // Swapped for a link (nothing of its target is sent) or a FIFO (the open does not wait for a writer): refused.
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> swap;
  } swaps[] = {
      {"link",
       [&](const fs::path& p) {
         fs::create_symlink(dir.path() / "secret", p);
         return true;
       }},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
  };
  std::size_t cancelled = cancels.size();
  for (const auto& c : swaps) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    pontra::test::put(path, "swapped later");
    id = build({path}, false);
    fs::remove(path);
    ASSERT_TRUE(c.swap(path));
    fetch(*id);
    EXPECT_EQ(blobs().size(), 1u);
    cancels = control_of("files_cancel");
    ASSERT_EQ(cancels.size(), ++cancelled);
    EXPECT_EQ(*cancels.back().find("reason")->as_string(), "read_error");
  }

  // Shrunk: the blob is aborted and the fetch ends in "error".
  pontra::test::put(dir.path() / "4", "four bytes and more");
  id = build({dir.path() / "4"}, false);
  pontra::test::put(dir.path() / "4", "four");
  fetch(*id);
  seen = blobs();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].aborted);
  EXPECT_FALSE(seen[1].ended);
  EXPECT_EQ(states().back(), "error");
  EXPECT_EQ(control_of("files_done").size(), 0u);
}

}  // namespace
}  // namespace pontra::transfer
