#include "engine/journal/reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/journal/journal_files.hpp"
#include "engine/journal/writer.hpp"
#include "engine/util/json.hpp"
#include "support/temp_dir.hpp"

namespace pontra::journal {
namespace {

using test::lines_of;
using test::put;
using test::TempDir;

std::string read_text(const json::Value& v) { return json::write(v); }

std::string read_text(const std::vector<json::Value>& list) { return json::write(json::Value(json::Array(list))); }

json::Value read_obj(std::string_view t) {
  auto v = json::parse(t);
  EXPECT_TRUE(v) << t;
  return v ? std::move(*v) : json::Value();
}

std::string read_sha_hex(std::string_view s) { return crypto::hex_encode(crypto::sha256(crypto::as_bytes(s))); }

TEST(JournalReader, NameRule) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"h-.jsonl", true},
      {"v-1700000000000-abc_D-9.jsonl", true},
      {"h-" + std::string(112, 'a') + ".jsonl", true},   // 120 bytes
      {"h-" + std::string(113, 'a') + ".jsonl", false},  // 121 bytes
      {"x-1.jsonl", false},
      {"H-1.jsonl", false},
      {"h-1.json", false},
      {"h-a/b.jsonl", false},
      {"h-..jsonl", false},
      {"h-a..b.jsonl", false},
      {"h-a b.jsonl", false},
      {"h-\xC4\x85.jsonl", false},
      {"h-.js", false},  // 5 bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_name_ok(c.name), c.ok) << c.name;
}

TEST(JournalReader, ListsJournalsNewestFirstWithTheirEnds) {
  TempDir dir;
  const std::string pad(9000, 'p');  // pushes the header out of the tail
  put(dir / "h-1-a.jsonl", R"({"k":"journal","role":"host","session":"a","t":1000,"v":1,"peer_name":"Ala"})"
                           "\n"
                           R"({"k":"note","t":1500,"p":")" +
                               pad + "\"}\n" +
                               R"({"k":"end","t":2999,"reason":"viewer_left"})"
                               "\r\n"
                               R"({"k":"note","t":3500})"
                               "\n");
  put(dir / "h-2-b.jsonl",
      "not json\n"
      R"({"k":"journal","role":"host","session":"b","t":5000,"v":1})"
      "\n"
      R"({"k":"note","t":7500})"
      "\n"
      R"({"k":"note","t":7600,"cut)");
  put(dir / "v-3-c.jsonl", R"({"k":"journal","t":4000,"v":1})"
                           "\n"
                           R"({"k":"note","t":100})"
                           "\n");
  put(dir / "v-4-d.jsonl", R"({"k":"journal","t":3000,"v":1})"
                           "\n"
                           R"({"k":"end"})"
                           "\n");
  put(dir / "h-5-e.jsonl", R"({"k":"journal","t":6000,"x":")" + std::string(4100, 'x') + "\"}\n");
  put(dir / "h-6-f.jsonl", R"({"k":"note","t":1})"
                           "\n"
                           R"({"k":"journal","t":6000})"
                           "\n");
  put(dir / "h-7-g.jsonl", "");
  put(dir / "x-8-h.jsonl", R"({"k":"journal","t":9000})"
                           "\n");
  std::filesystem::create_directory(dir / "h-9-i.jsonl");

  const auto size = [&](const char* name) { return std::to_string(std::filesystem::file_size(dir / name)); };
  EXPECT_EQ(read_text(journal_files_list(dir.path())),
            "["
            R"({"bytes":)" +
                size("h-2-b.jsonl") +
                R"(,"complete":false,"duration_s":2,"ended":7500,"file":"h-2-b.jsonl","reason":null,"role":"host",)"
                R"("session":"b","started":5000,"v":1},)"
                R"({"bytes":)" +
                size("v-3-c.jsonl") +
                R"(,"complete":false,"duration_s":0,"ended":4000,"file":"v-3-c.jsonl","reason":null,)"
                R"("started":4000,"v":1},)"
                R"({"bytes":)" +
                size("v-4-d.jsonl") +
                R"(,"complete":true,"duration_s":0,"ended":3000,"file":"v-4-d.jsonl","reason":null,)"
                R"("started":3000,"v":1},)"
                R"({"bytes":)" +
                size("h-1-a.jsonl") +
                R"(,"complete":true,"duration_s":1,"ended":2999,"file":"h-1-a.jsonl","peer_name":"Ala",)"
                R"("reason":"viewer_left","role":"host","session":"a","started":1000,"v":1})"
                "]");

  EXPECT_TRUE(journal_files_list(dir / "missing").empty());
}

TEST(JournalReader, ReadingExpandsTermsOnlyWhenTheFileMatchesItsHash) {
  TempDir dir;
  const std::string terms = "Zasady";
  const std::string h = read_sha_hex(terms);
  const std::string other = read_sha_hex("Inne");
  put(dir / ("terms-" + h + ".txt"), terms);
  put(dir / ("terms-" + other + ".txt"), "changed");
  put(dir / "h-1.jsonl", R"({"k":"journal","t":1})"
                         "\n"
                         R"({"k":"a","terms":{"sha256":")" +
                             h +
                             R"(","v":1}})"
                             "\r\n"
                             R"({"k":"b","terms":{"sha256":")" +
                             other +
                             R"("}})"
                             "\n"
                             R"({"k":"c","terms":{"sha256":")" +
                             h.substr(0, 63) +
                             "A"
                             R"("}})"
                             "\n[1,2]\n\n"
                             R"({"k":"d","terms":{"sha256":1}})"
                             "\n");

  auto entries = journal_file_read(dir.path(), "h-1.jsonl");
  ASSERT_TRUE(entries);
  EXPECT_EQ(read_text(*entries), R"([{"k":"journal","t":1},{"k":"a","terms":{"sha256":")" + h +
                                R"(","text":"Zasady","v":1}},{"k":"b","terms":{"sha256":")" + other +
                                R"("}},{"k":"c","terms":{"sha256":")" + h.substr(0, 63) +
                                R"(A"}},{"k":"d","terms":{"sha256":1}}])");

  EXPECT_EQ(journal_file_read(dir.path(), "../h-1.jsonl").error().message, kBadName);
  EXPECT_EQ(journal_file_read(dir.path(), "h-2.jsonl").error().message, kNotFound);
}

TEST(JournalReader, PagesFollowTheByteBudget) {
  TempDir dir;
  put(dir / "h-1.jsonl", R"({"k":"journal","t":1})"
                         "\n"
                         R"({"k":"a","t":2})"
                         "\n"
                         R"({"t":3,"k":"b","long":"0123456789"})"
                         "\n"
                         R"({"k":"c","t":4})"
                         "\n");
  put(dir / "h-empty.jsonl", "");
  const std::uint64_t first_two = read_text(read_obj(R"({"k":"journal","t":1})")).size() + read_text(read_obj(R"({"k":"a","t":2})")).size();

  const struct {
    std::string_view name;
    std::uint64_t start;
    std::uint64_t budget;
    std::string page;
  } cases[] = {
      {"h-1.jsonl", 0, 1'000,
       R"({"entries":[{"k":"journal","t":1},{"k":"a","t":2},{"k":"b","long":"0123456789","t":3},)"
       R"({"k":"c","t":4}],"next":null})"},
      {"h-1.jsonl", 0, first_two, R"({"entries":[{"k":"journal","t":1},{"k":"a","t":2}],"next":2})"},
      {"h-1.jsonl", 0, first_two - 1, R"({"entries":[{"k":"journal","t":1}],"next":1})"},
      {"h-1.jsonl", 2, 5, R"({"entries":[{"k":"b","long":"0123456789","t":3}],"next":3})"},
      {"h-1.jsonl", 3, 1'000, R"({"entries":[{"k":"c","t":4}],"next":null})"},
      {"h-1.jsonl", 4, 1'000, R"({"entries":[],"next":null})"},
      {"h-1.jsonl", 9, 1'000, R"({"entries":[],"next":null})"},
      {"h-empty.jsonl", 0, 1'000, R"({"entries":[],"next":null})"},
  };
  for (const auto& c : cases) {
    auto page = journal_read_page(dir.path(), c.name, c.start, c.budget);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(read_text(*page), c.page) << c.name << " from " << c.start << " within " << c.budget;
  }
  EXPECT_EQ(journal_read_page(dir.path(), "h-2.jsonl", 0, 10).error().message, kNotFound);
}

TEST(JournalReader, AppendingSkipsBadEntriesStampsTimesAndAddsNoSecondHeader) {
  TempDir dir;
  util::ManualClock clock;
  const json::Array entries = {
      read_obj(R"({"k":"chat","t":5,"text":"hi"})"),
      read_obj(R"({"k":"journal","t":6})"),
      read_obj(R"({"t":7})"),
      read_obj(R"({"k":3,"t":8})"),
      json::Value("not an object"),
      read_obj(R"({"k":"note","t":-1})"),
      read_obj(R"({"k":"note","t":"9"})"),
  };
  const json::Value head = read_obj(R"({"peer_name":"Jan","session":"s-1"})");
  ASSERT_TRUE(journal_append_entries(dir.path(), "v-1-s.jsonl", head, entries, clock));
  ASSERT_TRUE(journal_append_entries(dir.path(), "v-1-s.jsonl", head, {read_obj(R"({"k":"end","t":10})")}, clock));
  const auto lines = lines_of(dir / "v-1-s.jsonl");
  const std::vector<std::string> expected = {
      R"({"k":"journal","peer_name":"Jan","role":"viewer","session":"s-1","t":1700000000000,"v":1})",
      R"({"k":"chat","t":5,"text":"hi"})",
      R"({"k":"note","t":1700000000000})",
      R"({"k":"note","t":1700000000000})",
      R"({"k":"end","t":10})",
  };
  EXPECT_EQ(lines, expected);

  EXPECT_EQ(journal_append_entries(dir.path(), "../v-1-s.jsonl", head, entries, clock).error().message, kBadName);
  EXPECT_EQ(journal_append_entries(dir.path(), "v-2/.jsonl", head, entries, clock).error().message, kBadName);
  put(dir / "blocker", "");
  EXPECT_EQ(journal_append_entries(dir / "blocker", "v-1.jsonl", head, entries, clock).error().message, kWriteFailed);
}

TEST(JournalReader, AppendingToAJournalPastTheSoftCapCountsAndSummarisesInTheSameCall) {
  TempDir dir;
  util::ManualClock clock;
  const auto path = dir / "v-1.jsonl";
  put(path, R"({"k":"journal","t":1})"
            "\n" +
                std::string(kSoftCapBytes + 10, ' ') + "\n");
  ASSERT_TRUE(journal_append_entries(dir.path(), "v-1.jsonl", {},
                                     {read_obj(R"({"k":"window","t":20})"), read_obj(R"({"k":"note","t":21})")}, clock));
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 4u) << "no cap line for a cap the file had passed";
  EXPECT_EQ(lines[2], R"({"k":"note","t":21})");
  EXPECT_EQ(lines[3], R"({"activity":{},"counts":{"window":1},"from":20,"k":"summarized","t":1700000000000,)"
                      R"("to":1700000000000})");
}

TEST(JournalReader, HostJobs) {
  TempDir dir;
  EXPECT_EQ(read_text(journal_list_job(std::nullopt)), "[]");
  EXPECT_EQ(read_text(journal_page_job(std::nullopt, "h-1.jsonl", 0)), R"({"error":"not_found"})");
  EXPECT_EQ(read_text(journal_page_job(dir.path(), "../x", 0)), R"({"error":"bad_name"})");
  EXPECT_EQ(read_text(journal_page_job(dir.path(), "h-1.jsonl", 0)), R"({"error":"not_found"})");

  util::ManualClock clock;
  std::string name;
  {
    auto w = journal_open(dir.path(), "host", "sess", read_obj(R"({"peer_id":"123"})"), clock);
    journal_write_entry(w, 1'700'000'002'500, "end", read_obj(R"({"reason":"host_ended"})"));
    name = w.path->filename().string();
  }
  EXPECT_EQ(
      read_text(journal_list_job(dir.path())),
      R"([{"bytes":)" + std::to_string(std::filesystem::file_size(dir / name)) +
          R"(,"complete":true,"duration_s":2,"ended":1700000002500,"file":")" + name +
          R"(","peer_id":"123","reason":"host_ended","role":"host","session":"sess","started":1700000000000,"v":1}])");
  EXPECT_EQ(read_text(journal_page_job(dir.path(), name, 0)),
            R"({"entries":[{"k":"journal","peer_id":"123","role":"host","session":"sess","t":1700000000000,"v":1},)"
            R"({"k":"end","reason":"host_ended","t":1700000002500}],"next":null})");
}

}  // namespace
}  // namespace pontra::journal
