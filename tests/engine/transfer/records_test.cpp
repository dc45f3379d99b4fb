#include "engine/transfer/records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "clip_fixture.hpp"
#include "engine/transfer/rel_path.hpp"
#include "engine/util/json.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer::test {
namespace {

using pontra::test::TempDir;

namespace fs = std::filesystem;
using session::FileEntry;

std::string record_json(const PendingRecord& r) { return json::write(r.value); }

TEST(TransferRecords, StartListsFilesProgressStaysOutOfTheJournal) {
  ClipFixture f;
  const std::vector<FileEntry> items = {{0, "a.txt", 3, false}, {1, "d", 0, true}, {2, "d/b.bin", 5, false}};
  f.run(clip_offer_items(*f.clip, 4, "to_host", "start", items, 0, 8));
  f.run(clip_offer_items(*f.clip, 4, "to_host", "progress", items, 3, 8));
  f.run(clip_offer_items(*f.clip, 4, "to_host", "done", items, 8, 8));

  const auto records = clip_journal_take(*f.clip);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(record_json(records[0]),
            R"({"dir":"to_host","done":0,"files":[["a.txt",3],["d/b.bin",5]],"id":4,"state":"start","total":8})");
  EXPECT_EQ(record_json(records[1]), R"({"dir":"to_host","done":8,"files":[],"id":4,"state":"done","total":8})");
  EXPECT_EQ(records[0].t, 1'700'000'000'000u);

  const auto events = f.transfers();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].files.size(), 2u);
  EXPECT_EQ(events[1].state, "progress");
  EXPECT_EQ(events[1].kind, "files");
  EXPECT_EQ(events[1].session, "sess-1");

  const auto texts = f.control->sent_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            R"({"t":"xfer","id":4,"dir":"to_host","files":[["a.txt",3],["d/b.bin",5]],"total":8,"done":0,)"
            R"("state":"start"})");
  EXPECT_EQ(texts[1], R"({"t":"xfer","id":4,"dir":"to_host","files":[],"total":8,"done":3,"state":"progress"})");
}

TEST(TransferRecords, DoneRecordsTakeIdsOnceAndAreTakenOnce) {
  ClipFixture f;
  EXPECT_EQ(clip_done_send(*f.clip, "to_host", "text", 12), 1u);
  EXPECT_EQ(clip_done_send(*f.clip, "from_host", "image", 40), 2u);
  const auto records = clip_journal_take(*f.clip);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(record_json(records[0]), R"({"dir":"to_host","done":12,"id":1,"kind":"text","state":"done","total":12})");
  EXPECT_TRUE(clip_journal_take(*f.clip).empty());
  EXPECT_TRUE(f.control->sent_texts().empty());  // nothing to the viewer
  const auto events = f.transfers();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "image");
  EXPECT_EQ(events[1].state, "done");
  EXPECT_EQ(events[1].total, 40u);
}

// The viewer's offer being received is cancelled: its staging folder goes (a link inside removed, its target kept),
// the journal, the shell and the viewer hear "cancelled" with the bytes received; nothing else is sent.
TEST(TransferCancel, IncomingOfferLosesItsStagingFolder) {
  ClipFixture f;
  TempDir dir;
  const auto outside = dir / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  const auto staging = dir / "stage" / "9";
  fs::create_directories(staging / "sub");
  std::ofstream(staging / "sub" / "part.bin") << "xx";
  fs::create_symlink(outside, staging / "link");
  fs::create_symlink(outside, staging / "sub" / "link2");
  f.clip->incoming.with([&](auto& m) {
    m[9] = IncomingOffer{{{0, "part.bin", 10, false}}, staging, 10, 2, std::nullopt, std::nullopt, 1};
  });

  f.run(clip_transfer_cancel(*f.clip, 9, std::nullopt));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(f.clip->incoming.with([](auto& m) { return m.empty(); }));
  const auto records = clip_journal_take(*f.clip);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(record_json(records[0]), R"({"dir":"to_host","done":2,"files":[],"id":9,"state":"cancelled","total":10})");
  EXPECT_EQ(f.control->sent_texts(),
            std::vector<std::string>{
                R"({"t":"xfer","id":9,"dir":"to_host","files":[],"total":10,"done":2,"state":"cancelled"})"});
  ASSERT_EQ(f.transfers().size(), 1u);

  // The staging path itself a link: the link goes, its target stays.
  const auto linked = dir / "stage" / "10";
  fs::create_symlink(outside, linked);
  f.clip->incoming.with([&](auto& m) { m[10] = IncomingOffer{{}, linked, 0, 0, std::nullopt, std::nullopt, 0}; });
  f.run(clip_transfer_cancel(*f.clip, 10, std::nullopt));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(TransferCancel, OutgoingSetsTheFlagOnlyAndTheFileManagerComesFirst) {
  ClipFixture f;
  OutgoingOffer offer;
  auto flag = offer.cancel;
  f.clip->offers.with([&](auto& m) { m[5] = std::move(offer); });
  f.run(clip_transfer_cancel(*f.clip, 5, std::string("cancelled_by_host")));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(clip_journal_take(*f.clip).empty());
  EXPECT_TRUE(f.control->sent_texts().empty());
  EXPECT_EQ(f.clip->offers.with([](auto& m) { return m.size(); }), 1u);

  // An id the file manager holds: the clipboard maps stay as they are, only the file manager's transfer ends and an
  // abort sends no "files_cancel".
  auto fm_upload_at = [&](std::uint32_t xid) {
    FmUpload up;
    up.request = 40 + xid;
    up.target = "/tmp";
    f.clip->fm_uploads.with([&](auto& m) { m[xid] = std::move(up); });
  };
  fm_upload_at(7);
  fm_upload_at(8);
  OutgoingOffer other;
  auto other_flag = other.cancel;
  f.clip->offers.with([&](auto& m) { m[7] = std::move(other); });
  f.clip->incoming.with([&](auto& m) { m[7] = IncomingOffer{}; });
  f.run(clip_transfer_cancel(*f.clip, 7, std::string("revoked")));
  f.run(clip_offer_abort(*f.clip, 8, "checksum"));
  EXPECT_FALSE(other_flag->load());
  EXPECT_EQ(f.clip->incoming.with([](auto& m) { return m.size(); }), 1u);
  EXPECT_TRUE(f.clip->fm_uploads.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(f.control->sent_texts(),
            (std::vector<std::string>{R"({"code":"revoked","id":47,"t":"fm_err"})",
                                      R"({"code":"checksum","id":48,"t":"fm_err"})"}));
}

TEST(TransferCancel, AbortTellsTheViewerWhyEvenForAnUnknownOffer) {
  ClipFixture f;
  f.run(clip_offer_abort(*f.clip, 3, "checksum"));
  EXPECT_EQ(f.control->sent_texts(), std::vector<std::string>{R"({"t":"files_cancel","id":3,"reason":"checksum"})"});
  f.run(clip_transfer_cancel(*f.clip, 3, std::nullopt));  // unknown: nothing at all
  EXPECT_EQ(f.control->sent_texts().size(), 1u);
  EXPECT_TRUE(clip_journal_take(*f.clip).empty());

  // Without a control channel the messages are lost and the records still kept.
  f.clip->control.set(nullptr);
  f.clip->incoming.with([&](auto& m) { m[4] = IncomingOffer{}; });
  f.run(clip_offer_abort(*f.clip, 4, "checksum"));
  EXPECT_EQ(clip_journal_take(*f.clip).size(), 1u);
}

TEST(TransferResume, DownloadAndUploadOffsets) {
  const std::vector<FileEntry> files = {
      {0, "big.bin", 4000, false}, {1, "d", 0, true}, {2, "d/x.bin", 10, false}, {3, "none.bin", 5, false}};
  EXPECT_EQ(download_resume_offsets(files, {{"big.bin", 5000}, {"d", 7}, {"d/x.bin", 4}}),
            (std::vector<std::uint64_t>{4000, 0, 4, 0}));
  EXPECT_EQ(download_resume_offsets(files, {}), (std::vector<std::uint64_t>{0, 0, 0, 0}));

  TempDir dir;
  fs::create_directories(dir / "d");
  std::ofstream(dir / "big.bin") << std::string(4000, 'a');        // equal: its length
  std::ofstream(dir / "d" / "x.bin") << std::string(11, 'b');      // longer than announced: 0
  std::ofstream(dir / "escape.bin") << std::string(3, 'c');
  std::vector<FileEntry> up = files;
  up.push_back({4, "d/../escape.bin", 5, false});  // refused path: 0
  EXPECT_EQ(upload_have_offsets(up, dir.path()), (std::vector<std::uint64_t>{4000, 0, 0, 0, 0}));
}

std::vector<FileEntry> entries(std::size_t n, std::size_t path_len = 1) {
  std::vector<FileEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::uint32_t>(i), std::string(path_len, 'a'), 1, false});
  return out;
}

bool poisoned(const std::map<std::uint32_t, PendingUpload>& lists, std::uint32_t id) {
  const auto& e = lists.at(id).entries;
  return e.size() == 1 && is_pending_upload_marker(e[0]) && lists.at(id).bytes == 0;
}

TEST(PendingUploads, BoundsAndPoisoning) {
  std::map<std::uint32_t, PendingUpload> lists;
  for (std::uint32_t id = 1; id <= 8; ++id) pending_upload_add(lists, id, entries(1));
  pending_upload_add(lists, 9, entries(1));
  EXPECT_FALSE(lists.contains(9));  // a ninth id is dropped
  pending_upload_add(lists, 8, entries(1));
  EXPECT_EQ(lists.at(8).entries.size(), 2u);  // a known one still grows
  EXPECT_EQ(lists.at(8).bytes, 66u);

  // Entry count: exactly 10,000 passes, one more poisons.
  lists.clear();
  pending_upload_add(lists, 1, entries(9999));
  pending_upload_add(lists, 1, entries(1));
  EXPECT_EQ(lists.at(1).entries.size(), 10000u);
  pending_upload_add(lists, 1, entries(1));
  EXPECT_TRUE(poisoned(lists, 1));
  pending_upload_add(lists, 1, entries(1));  // stays poisoned until taken
  EXPECT_TRUE(poisoned(lists, 1));

  // Accounted size: exactly 8 MiB passes, one byte more poisons. 2,048 entries of 4,064 bytes cost 8 MiB.
  lists.clear();
  pending_upload_add(lists, 2, entries(2048, 4064));
  EXPECT_EQ(lists.at(2).bytes, 8'388'608u);
  EXPECT_FALSE(poisoned(lists, 2));
  lists.clear();
  auto over = entries(2048, 4064);
  over.back().path += "a";
  pending_upload_add(lists, 3, over);
  EXPECT_TRUE(poisoned(lists, 3));

  lists.clear();
  pending_upload_add(lists, 4, {{0, "ok.txt", 1, false}, {1, "a/../b", 1, false}});
  EXPECT_TRUE(poisoned(lists, 4));

  // The final request takes the list and adds its own entries.
  ClipFixture f;
  f.clip->pending_uploads.with([](auto& m) { pending_upload_add(m, 6, {{0, "p.txt", 1, false}}); });
  const auto all = fm_transfer_take(*f.clip, 6, {{1, "q.txt", 2, false}});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].path, "q.txt");
  EXPECT_EQ(fm_transfer_take(*f.clip, 6, {}).size(), 0u);
}

TEST(RelPath, AcceptsPlainRelativePathsOnly) {
  const std::string long_ok = std::string(2047, 'a') + "/" + std::string(2048, 'b');
  ASSERT_EQ(long_ok.size(), 4096u);
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", true},  {"a", true},        {long_ok, true},     {long_ok + "c", false}, {"", false},
      {"/a", false},      {"a/", false},      {"a//b", false},     {"./a", false},         {"a/../b", false},
      {"..", false},      {"a\\b", false},    {"c:d", false},      {std::string("a\0b", 3), false},
      {"a/./b", false},   {".hidden", true},  {"a/..b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto r = rel_path_check(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_TRUE(r->is_relative());
      EXPECT_EQ(r->generic_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace pontra::transfer::test
