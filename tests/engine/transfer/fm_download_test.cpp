#include "engine/transfer/fm_download.hpp"

#include <gtest/gtest.h>

#include "engine/protocol/blob.hpp"
#include "engine/util/json.hpp"
#include "fm_fixture_session.hpp"

namespace pontra::transfer::test {
namespace {

using fmtest::touch;

// What the viewer saw on "clip-bin": each blob's header, bytes and how it ended.
struct SeenBlob {
  json::Value header;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> sha256;  // none: aborted or unfinished
  bool aborted = false;
};

std::vector<SeenBlob> seen_blobs(const pontra::test::MemoryPeerChannel& bin) {
  std::vector<SeenBlob> out;
  for (const auto& m : bin.sent()) {
    if (m.binary) {
      if (!out.empty()) out.back().bytes.insert(out.back().bytes.end(), m.data.begin(), m.data.end());
      continue;
    }
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
    if (!v) continue;
    const auto t = v->find("t")->as_string();
    if (t == "blob") out.push_back(SeenBlob{*v, {}, std::nullopt, false});
    if (t == "blob_end" && !out.empty()) out.back().sha256 = std::string(*v->find("sha256")->as_string());
    if (t == "blob_abort" && !out.empty()) out.back().aborted = true;
  }
  return out;
}

struct FmDownload : FmSessionFixture {
  FmDownload() { perms(session::Perm{.files_browse = true}); }
  void get(const fs::path& p, std::map<std::string, std::uint64_t, std::less<>> have = {}) {
    request(session::viewer_msg::FmGet{3, p.string(), std::move(have)});
  }
};

TEST(FmDownloads, ResumeSendsTheRestWithItsOwnDigest) {
  FmDownload f;
  const auto bytes = fm_bytes(10'000);
  const auto file = f.home / "doc.bin";
  touch(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  f.get(file, {{"doc.bin", 4000}});
  auto files = f.tagged("fm_files");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(json::write(*files[0].find("at")), "[4000]");
  EXPECT_EQ(files[0].find("xid")->as_u64(), kFmIdOffset + 1u);  // the session's first take
  auto blobs = seen_blobs(*f.bin);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(json::write(blobs[0].header),
            R"({"at":4000,"i":0,"id":2,"kind":"fm","offer":1073741825,"size":6000,"t":"blob"})");
  const std::vector<std::uint8_t> tail(bytes.begin() + 4000, bytes.end());
  EXPECT_EQ(blobs[0].bytes, tail);
  EXPECT_EQ(blobs[0].sha256, session::sha256_hex(tail));
  EXPECT_EQ(f.tags(), (std::vector<std::string>{"fm_files", "fm_done"}));
  auto start = f.records_of("");
  (void)start;
  bool seen_start = false;
  for (const auto& r : f.kept) {
    if (r.find("state") && r.find("state")->as_string() == "start") {
      seen_start = true;
      EXPECT_EQ(r.find("done")->as_u64(), 4000u);
      EXPECT_EQ(r.find("total")->as_u64(), 10'000u);
      EXPECT_EQ(r.find("via")->as_string(), "fm");
    }
  }
  EXPECT_TRUE(seen_start);
}

TEST(FmDownloads, ListOfElementsCostingAHundredGoesOutAs491And491And42) {
  FmDownload f;
  json::Array files;
  for (int k = 0; k < 1024; ++k) files.emplace_back(std::string(97, static_cast<char>('a' + k % 26)));  // 99 bytes
  json::Object m;
  m.emplace_back("files", json::Value(files));
  m.emplace_back("id", json::Value(5));
  m.emplace_back("t", json::Value("fm_files"));
  f.run(fm_send_list_parts(*f.clip, json::Value(std::move(m)), "files"));
  std::vector<std::size_t> sizes;
  json::Array joined;
  for (const auto& t : f.texts()) {
    auto v = json::parse(t);
    EXPECT_EQ(v->find("id")->as_u64(), 5u);
    for (const auto& e : *v->find("files")->if_array()) joined.push_back(e);
    sizes.push_back(v->find("files")->if_array()->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{491, 491, 42}));
  EXPECT_EQ(f.tags(), (std::vector<std::string>{"fm_part", "fm_part", "fm_files"}));
  EXPECT_TRUE(json::Value(std::move(joined)) == json::Value(std::move(files)));
}

TEST(FmDownloads, WholeClaimsEmptyFilesAndFolders) {
  {
    FmDownload f;
    touch(f.home / "doc.bin", std::string(10'000, 'x'));
    f.get(f.home / "doc.bin", {{"doc.bin", 20'000}});
    EXPECT_TRUE(seen_blobs(*f.bin).empty());
    EXPECT_EQ(json::write(*f.tagged("fm_files")[0].find("at")), "[10000]");
    EXPECT_EQ(f.tags(), (std::vector<std::string>{"fm_files", "fm_done"}));
  }
  {
    FmDownload f;
    touch(f.home / "empty");
    f.get(f.home / "empty");
    auto blobs = seen_blobs(*f.bin);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].header.find("size")->as_u64(), 0u);
    EXPECT_EQ(f.bin->binary_count(), 0u);
    EXPECT_EQ(blobs[0].sha256, session::sha256_hex({}));
  }
  {
    FmDownload f;
    for (const char* n : {"a", "b", "c"}) touch(f.home / "box" / n, n);
    // A link inside the folder is left out, never followed.
    fs::create_symlink(f.home / "box" / "a", f.home / "box" / "link");
    f.get(f.home / "box");
    auto files = f.tagged("fm_files");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].find("files")->if_array()->size(), 4u);
    EXPECT_EQ(files[0].find("at")->if_array()->size(), 4u);
    EXPECT_TRUE(files[0].find("files")->if_array()->at(0).find("dir")->as_bool().value());
    std::vector<std::uint64_t> items;
    for (const auto& b : seen_blobs(*f.bin)) items.push_back(*b.header.find("i")->as_u64());
    EXPECT_EQ(items, (std::vector<std::uint64_t>{1, 2, 3}));
  }
}

TEST(FmDownloads, ChangedSourcesBetweenListingAndSending) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> tags;
    const char* code;
  } cases[] = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 100); }, {"fm_files", "fm_err"}, "changed"},
      {"grown", [](const fs::path& p) { fs::resize_file(p, 5000); }, {"fm_files", "fm_done"}, nullptr},
      {"swapped for a link",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       },
       {"fm_files", "fm_err"},
       "io_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FmDownload f;
    const auto file = f.home / "f.bin";
    touch(file, std::string(3000, 'y'));
    f.env.fm.fault = [&](std::string_view step, const fs::path& p) {
      if (step == "open" && p == file) c.change(p);
      return 0;
    };
    f.get(file);
    EXPECT_EQ(f.tags(), c.tags);
    auto blobs = seen_blobs(*f.bin);
    if (c.code) {
      const auto err = f.tagged("fm_err").at(0);
      EXPECT_EQ(err.find("code")->as_string(), c.code);
      EXPECT_EQ(err.find("path")->as_string(), "f.bin");
      EXPECT_EQ(f.states_of(kFmIdOffset + 1), (std::vector<std::string>{"start", "error"}));
    } else {
      ASSERT_EQ(blobs.size(), 1u);
      EXPECT_EQ(blobs[0].bytes.size(), 3000u);
      EXPECT_TRUE(blobs[0].sha256.has_value());
    }
  }
}

TEST(FmDownloads, CancelDuringTheThirdFileAbortsItQuietly) {
  FmDownload f;
  for (const char* n : {"1", "2", "3", "4"}) touch(f.home / "box" / n, std::string(200'000, 'z'));
  f.env.fm.fault = [&](std::string_view step, const fs::path& p) {
    if (step == "open" && p.filename() == "3") {
      // What the viewer's "fm_cancel" does to a running download.
      auto ids = fm_request_downloads(*f.clip, 3);
      f.clip->fm_downloads.with([&](auto& m) {
        for (auto id : ids) m.at(id).cancel->store(true);
      });
    }
    return 0;
  };
  f.get(f.home / "box");
  auto blobs = seen_blobs(*f.bin);
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_TRUE(blobs[2].aborted);
  EXPECT_FALSE(blobs[2].sha256.has_value());
  EXPECT_EQ(f.tags(), std::vector<std::string>{"fm_files"});
  EXPECT_EQ(f.states_of(kFmIdOffset + 1), (std::vector<std::string>{"start", "cancelled"}));
  EXPECT_TRUE(f.clip->fm_downloads.with([](auto& m) { return m.empty(); }));
}

TEST(FmDownloads, WithoutClipBinTheListGoesOutThenReadError) {
  FmDownload f;
  f.clip->clip_bin.set(nullptr);
  touch(f.home / "a.txt", "abc");
  f.get(f.home / "a.txt");
  EXPECT_EQ(f.tags(), (std::vector<std::string>{"fm_files", "fm_err"}));
  EXPECT_EQ(f.tagged("fm_err")[0].find("code")->as_string(), "read_error");
  // A path that does not resolve: a "get" record and the code, no transfer.
  f.get(f.home / "missing");
  EXPECT_EQ(f.tagged("fm_err").back().find("code")->as_string(), "not_found");
  EXPECT_EQ(f.records_of("get").size(), 1u);
}

}  // namespace
}  // namespace pontra::transfer::test
