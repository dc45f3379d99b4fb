// File kinds by extension and by content, the kind groups, the problem-code classes, the summary and item helpers,
// and the byte helpers the format checks read with.

#include <gtest/gtest.h>

#include "engine/modules/travok/read.hpp"
#include "travok_fixture.hpp"

namespace pontra::test {
namespace {

using tv::Kind;

TEST(TravokKinds, ExtensionsNameTheirKinds) {
  const struct {
    const char* path;
    std::optional<Kind> kind;
  } cases[] = {
      {"a/b/photo.JPG", Kind::jpeg},
      {"x.Jpeg", Kind::jpeg},
      {"clip.webm", Kind::mkv},
      {"m.qt", Kind::mp4},
      {"r.DNG", Kind::raw},
      {"s.pptm", Kind::ooxml},
      {"t.dot", Kind::doc},
      {"u.pps", Kind::ppt},
      {"v.wmv", Kind::asf},
      {"w.tif", Kind::tiff},
      {"dir.png/readme", {}},
      {".png", {}},
      {"name.", {}},
      {"noext", {}},
      {"a.txt", {}},
      {"a.\xFF", {}},
      {"archive.tar.zip", Kind::zip},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::file_kind_for_ext(c.path), c.kind) << c.path;
}

TEST(TravokKinds, SuspectCodesAreExactlyTheUnconfirmedOnes) {
  for (const char* c : {"too_small", "no_header", "no_startxref", "bad_xref", "not_office_document", "null_block",
                        "format_mismatch", "unreadable"})
    EXPECT_TRUE(tv::is_suspect_code(c)) << c;
  for (const char* c : {"bad_segment", "no_eof", "truncated", "bad_checksum", "bad_image_data", "no_index", ""})
    EXPECT_FALSE(tv::is_suspect_code(c)) << c;
}

TEST(TravokKinds, ContentSignaturesNameTheKindInOrder) {
  using namespace std::string_literals;
  const struct {
    std::string head;
    std::optional<Kind> kind;
  } cases[] = {
      {"%PDF-1.7", Kind::pdf},
      {"%PDF", {}},
      {"PK\x03\x04rest"s, Kind::zip},
      {"\xFF\xD8\xFF"s, Kind::jpeg},
      {"\x89PNG\r\n\x1A\n"s, Kind::png},
      {"GIF89a", Kind::gif},
      {"II*\0"s, Kind::tiff},
      {"MM\0*"s, Kind::tiff},
      {"BMxx", Kind::bmp},
      {"RIFF\0\0\0\0WEBPVP8 "s, Kind::webp},
      {"RIFF\0\0\0\0AVI LIST"s, Kind::avi},
      {"RIFF\0\0\0\0WAVE"s, {}},
      {"\0\0\0\x18"
       "ftypisom"s,
       Kind::mp4},
      {"\x1A\x45\xDF\xA3"s, Kind::mkv},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s, Kind::asf},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE"s, {}},
      {"FLV\x01"s, Kind::flv},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.head.data());
    EXPECT_EQ(tv::sniff_kind({p, c.head.size()}), c.kind) << c.head;
  }
}

TEST(TravokKinds, TypesListSelectsByGroup) {
  const std::vector<std::string> video{"video"};
  EXPECT_TRUE(tv::travok_kind_allowed(video, "mp4"));
  EXPECT_TRUE(tv::travok_kind_allowed(video, "asf"));
  EXPECT_TRUE(tv::travok_kind_allowed(video, "something_new"));
  EXPECT_FALSE(tv::travok_kind_allowed(video, "raw"));
  EXPECT_FALSE(tv::travok_kind_allowed(std::vector<std::string>{}, "pdf"));
  EXPECT_TRUE(tv::travok_kind_allowed(std::nullopt, "raw"));
  EXPECT_TRUE(tv::travok_kind_allowed(std::vector<std::string>{"doc", "image"}, "ooxml"));
  EXPECT_FALSE(tv::travok_kind_allowed(std::vector<std::string>{"Image"}, "png"));
}

TEST(TravokKinds, SummaryAndItemPaths) {
  const auto summary = tv::by_kind_summary({{"png", {3, 1, 0}}, {"jpeg", {5, 0, 2}}});
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].first, "jpeg");
  const auto* o = summary[0].second.if_object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 3u);
  EXPECT_EQ((*o)[0].key, "checked");
  EXPECT_EQ((*o)[1].key, "damaged");
  EXPECT_EQ((*o)[2].key, "suspected");
  EXPECT_EQ((*o)[2].value.as_u64(), 2u);

  json::Value good = json::Value::object();
  good.add("path", json::Value(std::string("/a/b.png")));
  json::Value numeric = json::Value::object();
  numeric.add("path", json::Value(7));
  EXPECT_EQ(tv::action_item_paths({good, json::Value(std::string("/bare")), numeric}),
            (std::vector<std::string>{"/a/b.png", "", ""}));
}

TEST(TravokRead, HelpersOverBytes) {
  const std::string s = std::string("ab\0cabc", 7);
  const tv::ByteView v(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  EXPECT_EQ(tv::find_bytes(v, "abc"), 4u);
  EXPECT_EQ(tv::find_bytes(v, "zz"), std::nullopt);
  EXPECT_EQ(tv::find_bytes(v, ""), std::nullopt);
  EXPECT_EQ(tv::rfind_bytes(v, "ab"), 4u);

  const std::string name = std::string("B\0o\0o\0k\0\0\0x\0", 12);
  const tv::ByteView n(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  EXPECT_EQ(tv::utf16_name_units(n, 2), (std::vector<std::uint16_t>{'B', 'o', 'o', 'k'}));
  EXPECT_EQ(tv::utf16_name_units(n, 4), (std::vector<std::uint16_t>{'B', 'o'}));

  const std::string table = le32(5) + le32(0xFFFFFFFA) + le32(0xFFFFFFFE) + le32(0xFFFFFFF9) + le32(0);
  const tv::ByteView t(reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
  EXPECT_EQ(tv::collect_sector_numbers(t), (std::vector<std::uint32_t>{5, 0xFFFFFFF9, 0}));
}

TEST(TravokRead, ReadAtStopsAtTheEndAndPassesErrors) {
  TempDir dir;
  put(dir / "f", "0123456789");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = tv::read_at(fd, 7, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "789");
  EXPECT_TRUE(tv::read_at(fd, 100, 4)->empty());
  auto padded = tv::read_padded(fd, 8, 4);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, (tv::Bytes{'8', '9', 0xFF, 0xFF}));
  ::close(fd);
  auto bad = tv::read_at(fd, 0, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EBADF);

  // A window read gives the same bytes as a plain one, across window borders.
  std::string big(200'000, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  put(dir / "big", big);
  const int bfd = ::open((dir / "big").c_str(), O_RDONLY);
  ModuleRun run;
  tv::FileView f(bfd, big.size(), run.ctx);
  for (std::uint64_t at : {0ull, 65530ull, 65536ull, 131000ull, 199990ull, 200000ull}) {
    auto w = f.at(at, 16);
    ASSERT_TRUE(w);
    EXPECT_EQ(std::string(w->begin(), w->end()), big.substr(at, 16)) << at;
  }
  ::close(bfd);
}

}  // namespace
}  // namespace pontra::test
