#include "engine/journal/writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/journal/journal_files.hpp"
#include "engine/util/json.hpp"
#include "support/temp_dir.hpp"

namespace pontra::journal {
namespace {

using test::lines_of;
using test::put;
using test::slurp;
using test::TempDir;

// The wall time of a default ManualClock, in ms.
constexpr std::uint64_t kT = 1'700'000'000'000;

json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

json::Value object_of(std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); }

std::string text(const json::Value& v) { return json::write(v); }

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string sha_hex(std::string_view s) { return crypto::hex_encode(crypto::sha256(crypto::as_bytes(s))); }

// Writes "note" entries at kT until the writer has written exactly `target` bytes; the header must be out already.
void fill_to(JournalWriter& w, std::uint64_t target) {
  auto line_len = [](const json::Value& p) { return text(object_of({{"k", "note"}, {"p", p}, {"t", kT}})).size() + 1; };
  json::Array chunk(kValueElements, json::Value(std::string(kValueChars, 'x')));
  const json::Value big(std::move(chunk));
  const std::uint64_t big_len = line_len(big);
  const std::uint64_t base = line_len(json::Value(""));
  while (w.bytes < target) {
    const std::uint64_t gap = target - w.bytes;
    ASSERT_GE(gap, base);
    json::Value p;
    if (gap > big_len + base + kValueChars) {
      p = big;
    } else if (gap > base + kValueChars) {
      p = std::string(std::min<std::uint64_t>(kValueChars, gap - 2 * base), 'x');
    } else {
      p = std::string(gap - base, 'x');
    }
    ASSERT_TRUE(journal_write_entry(w, kT, "note", object_of({{"p", p}})));
  }
}

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(JournalWriter, WritesTheHeaderOnceInPrivateFilesAndDropsTheDatasOwnTimeAndKind) {
  TempDir dir;
  util::ManualClock clock;
  const auto folder = dir / "data" / "journal";
  const std::string long_name(kValueChars + 1, 'n');
  std::filesystem::path path;
  {
    auto w = journal_open(folder, "host", "ab/c.d",
                          object_of({{"peer_id", "123"}, {"peer_name", long_name}, {"host_name", "pc"}}), clock);
    ASSERT_TRUE(w.path);
    EXPECT_EQ(*w.path, folder / "h-1700000000000-abcd.jsonl");
    EXPECT_FALSE(std::filesystem::exists(folder)) << "opening creates nothing";
    EXPECT_TRUE(journal_write_entry(w, 5000, "note", obj(R"({"t":5,"k":"x","a":1})")));
    path = *w.path;
  }
  {
    auto w = journal_open_file(path, obj(R"({"peer_id":"other"})"), clock);
    EXPECT_EQ(w.bytes, std::filesystem::file_size(path));
    EXPECT_TRUE(journal_write_entry(w, 6000, "note", obj(R"({"b":[true,null]})")));
    EXPECT_EQ(w.bytes, std::filesystem::file_size(path));
  }
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"host_name":"pc","k":"journal","peer_id":"123","peer_name":")" +
                          std::string(kValueChars, 'n') + "\xE2\x80\xA6" +
                          R"(","role":"host","session":"ab/c.d","t":1700000000000,"v":1})");
  EXPECT_EQ(lines[1], R"({"a":1,"k":"note","t":5000})");
  EXPECT_EQ(lines[2], R"({"b":[true,null],"k":"note","t":6000})") << "no second header when appending";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
}

TEST(JournalWriter, FileNamesTakeTheRoleLetterAndASanitisedTag) {
  const struct {
    std::string_view role;
    std::string tag;
    std::string name;
  } cases[] = {
      {"viewer", "abc", "v-42-abc.jsonl"},
      {"host", "abc", "h-42-abc.jsonl"},
      {"Viewer", "abc", "h-42-abc.jsonl"},
      {"", "a/b.c", "h-42-abc.jsonl"},
      {"host", "", "h-42-s.jsonl"},
      {"host", "/../.", "h-42-s.jsonl"},
      {"host", "\xC4\x85_-Z9 ", "h-42-_-Z9.jsonl"},
      {"host", std::string(70, 'a'), "h-42-" + std::string(64, 'a') + ".jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_file_name(c.role, 42, c.tag), c.name) << c.role << " " << c.tag;
}

TEST(JournalWriter, ClipboardEntriesNeverKeepTheirText) {
  util::ManualClock clock;
  auto w = journal_open(std::nullopt, "host", "s", {}, clock);
  const auto data = obj(R"({"text":"secret","masked":false,"preview":"sec","size":6})");
  EXPECT_TRUE(journal_write_entry(w, 1, "clipboard", data));
  EXPECT_TRUE(journal_write_entry(w, 2, "note", data));
  ASSERT_EQ(w.watch_buffer.size(), 2u);
  EXPECT_EQ(text(w.watch_buffer[0]), R"({"k":"clipboard","size":6,"t":1})");
  EXPECT_EQ(text(w.watch_buffer[1]), R"({"k":"note","masked":false,"preview":"sec","size":6,"t":2,"text":"secret"})");
}

TEST(JournalWriter, ValuesAreLimitedAtEveryDepth) {
  const std::string a300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xC4\x85";  // ą: characters are counted, not bytes
    return s;
  }();
  const std::string ellipsis = "\xE2\x80\xA6";
  json::Array fifty(50, json::Value(1));
  json::Array fifty_one(51, json::Value(1));
  json::Array cut(50, json::Value(1));
  cut.push_back(obj(R"({"more":1})"));
  json::Array many(120, json::Value("x"));
  json::Array many_cut(50, json::Value("x"));
  many_cut.push_back(obj(R"({"more":70})"));

  const struct {
    json::Value in;
    json::Value out;
  } cases[] = {
      {json::Value(a300), json::Value(a300)},
      {json::Value(a300 + "b"), json::Value(a300 + ellipsis)},
      {json::Value(fifty), json::Value(fifty)},
      {json::Value(fifty_one), json::Value(cut)},
      {object_of({{"a", json::Value(json::Array{object_of({{"b", json::Value(many)}})})}}),
       object_of({{"a", json::Value(json::Array{object_of({{"b", json::Value(many_cut)}})})}})},
      {object_of({{"s", a300 + "bc"}, {"n", -3}, {"f", 1.5}, {"b", false}, {"z", nullptr}}),
       object_of({{"s", a300 + ellipsis}, {"n", -3}, {"f", 1.5}, {"b", false}, {"z", nullptr}})},
      {json::Value("a\xFF"
                   "b"),
       json::Value("a\xEF\xBF\xBD"
                   "b")},
  };
  for (const auto& c : cases) EXPECT_EQ(text(journal_value_limit(c.in)), text(c.out));
}

TEST(JournalWriter, TermsTextCleaning) {
  EXPECT_EQ(journal_value_trim(std::string(5000, 'a')).size(), kTermsChars);
  EXPECT_EQ(journal_value_trim(std::string(3999, 'a') + "\r\nb"), std::string(3999, 'a'))
      << "CR LF counts as one character";
  EXPECT_EQ(journal_value_trim("\xC4\x85\xC4\x99\xE2\x80\x83"), "\xC4\x85\xC4\x99") << "Unicode white space";
  EXPECT_EQ(journal_value_trim(" a\x01\r\x7F\xC2\x85\xC2\xA0"
                               "b\n\t "),
            "a\xC2\xA0"
            "b")
      << "control characters and C1 dropped, no-break space inside kept";
}

TEST(JournalWriter, TermsTextGoesOnceToItsSideFileAndIsRewrittenWhenItDoesNotMatch) {
  TempDir dir;
  util::ManualClock clock;
  auto w = journal_open(dir.path(), "host", "s", {}, clock);
  const std::string cleaned = "Zasady\nus\xC5\x82ugi";
  const std::string h = sha_hex(cleaned);
  const auto terms_file = dir / ("terms-" + h + ".txt");

  const struct {
    json::Value v;
    std::string_view stored;
  } versions[] = {{json::Value(3), "3"},
                  {json::Value(-1), "null"},
                  {json::Value("3"), "null"},
                  {json::Value(1.5), "null"},
                  {json::Value(), "null"}};
  for (const auto& c : versions) {
    json::Value terms = object_of({{"text", "  Zasady\r\nus\xC5\x82ugi\x01 "}, {"other", 1}});
    if (!c.v.is_null()) terms.add("v", c.v);
    ASSERT_TRUE(journal_write_entry(w, kT, "terms", object_of({{"terms", terms}, {"who", "tech"}})));
    EXPECT_EQ(text(w.watch_buffer.back()), R"({"k":"terms","t":1700000000000,"terms":{"sha256":")" + h + R"(","v":)" +
                                               std::string(c.stored) + R"(},"who":"tech"})");
  }
  std::size_t terms_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    terms_files += e.path().filename().string().starts_with("terms-");
  EXPECT_EQ(terms_files, 1u);
  EXPECT_EQ(slurp(terms_file), cleaned);
  EXPECT_EQ(mode_of(terms_file), 0600u);

  put(terms_file, "changed");
  journal_write_entry(w, kT, "terms", object_of({{"terms", object_of({{"text", cleaned}})}}));
  EXPECT_EQ(slurp(terms_file), cleaned) << "a file that does not match its name is rewritten";
}

TEST(JournalWriter, SoftCapStartsPastOneMebibyte) {
  for (const std::uint64_t target : {kSoftCapBytes, kSoftCapBytes + 1}) {
    TempDir dir;
    util::ManualClock clock;
    auto w = journal_open(dir.path(), "host", "s", {}, clock);
    journal_write_entry(w, kT, "start", {});
    fill_to(w, target);
    const auto lines = lines_of(*w.path);
    if (target == kSoftCapBytes) {
      EXPECT_FALSE(w.soft);
      EXPECT_EQ(lines_with(lines, R"("k":"cap")"), 0u);
      EXPECT_TRUE(journal_write_entry(w, kT, "window", {})) << "not counted before the cap";
    } else {
      EXPECT_TRUE(w.soft);
      EXPECT_EQ(lines.back(), R"({"bytes":1048577,"k":"cap","kind":["activity","window","clipboard","stream","screen",)"
                              R"("cursor_mode","display_mode","route"],"level":"soft","t":1700000000000})");
      EXPECT_EQ(lines_with(lines, R"("k":"cap")"), 1u);
    }
  }
}

TEST(JournalWriter, PastTheCapsEntriesAreCountedIntoTheSummaryEndWrites) {
  TempDir dir;
  util::ManualClock clock;
  auto w = journal_open(dir.path(), "host", "s", {}, clock);
  journal_write_entry(w, kT, "start", {});
  fill_to(w, kSoftCapBytes + 1);

  const std::uint64_t size_at_soft = std::filesystem::file_size(*w.path);
  EXPECT_FALSE(journal_write_entry(w, kT + 1, "window", obj(R"({"title":"a"})")));
  EXPECT_FALSE(journal_write_entry(w, kT + 2, "clipboard", {}));
  EXPECT_FALSE(journal_write_entry(w, kT + 3, "activity", obj(R"({"keys":3,"clicks":2,"neg":-1,"f":1.5})")));
  EXPECT_EQ(std::filesystem::file_size(*w.path), size_at_soft);
  EXPECT_TRUE(journal_write_entry(w, kT, "note", {})) << "a kind outside the eight is still written";
  EXPECT_TRUE(journal_write_entry(w, kT, "report", obj(R"({"src":"viewer"})")));

  fill_to(w, kHardCapBytes + 1);
  EXPECT_TRUE(w.hard);
  EXPECT_EQ(lines_of(*w.path).back(), R"({"bytes":2097153,"k":"cap","level":"hard","t":1700000000000})");

  const struct {
    std::string_view kind;
    json::Value data;
    bool written;
  } after_hard[] = {
      {"note", {}, false},
      {"window", {}, false},
      {"report", obj(R"({"src":"viewer"})"), false},
      {"outcome", obj(R"({"src":1})"), false},
      {"report", obj(R"({"ok":true})"), true},
      {"outcome", {}, true},
      {"cap", {}, true},
      {"summarized", {}, true},
  };
  for (const auto& c : after_hard) {
    EXPECT_EQ(journal_write_entry(w, kT + 4, c.kind, c.data), c.written) << c.kind << " " << text(c.data);
  }
  EXPECT_TRUE(journal_write_entry(w, kT + 9, "end", obj(R"({"reason":"viewer_left"})")));

  const auto lines = lines_of(*w.path);
  ASSERT_GE(lines.size(), 7u);
  const std::vector<std::string> tail(lines.end() - 6, lines.end());
  EXPECT_EQ(tail[0], R"({"k":"report","ok":true,"t":1700000000004})");
  EXPECT_EQ(tail[1], R"({"k":"outcome","t":1700000000004})");
  EXPECT_EQ(tail[2], R"({"k":"cap","t":1700000000004})");
  EXPECT_EQ(tail[3], R"({"k":"summarized","t":1700000000004})");
  EXPECT_EQ(tail[4], R"({"activity":{"clicks":2,"keys":3},"counts":{"activity":1,"clipboard":1,"note":1,)"
                     R"("outcome":1,"report":1,"window":2},"from":1700000000001,"k":"summarized",)"
                     R"("t":1700000000009,"to":1700000000009})")
      << "end flushes the summary first";
  EXPECT_EQ(tail[5], R"({"k":"end","reason":"viewer_left","t":1700000000009})");
  EXPECT_EQ(lines_with(lines, R"("level":"soft")"), 1u);
  EXPECT_EQ(lines_with(lines, R"("level":"hard")"), 1u);
}

TEST(JournalWriter, EveryHundredthCountedEntryWritesASummary) {
  util::ManualClock clock;
  auto w = journal_open(std::nullopt, "host", "s", {}, clock);
  w.watch = true;
  w.soft = true;
  std::uint64_t n_sum = 0;
  for (std::uint64_t i = 0; i < 100; ++i) {
    const bool activity = i % 2 == 0;
    if (activity) n_sum += i;
    const auto data = activity ? object_of({{"n", i}, {"neg", -1}, {"s", "x"}}) : json::Value();
    EXPECT_FALSE(journal_write_entry(w, 1000 + i, activity ? "activity" : "window", data));
    EXPECT_EQ(w.watch_buffer.size(), i == 99 ? 1u : 0u);
  }
  EXPECT_EQ(text(w.watch_buffer[0]), R"({"activity":{"n":)" + std::to_string(n_sum) +
                                         R"(},"counts":{"activity":50,"window":50},"from":1000,"k":"summarized",)"
                                         R"("t":1099,"to":1099})");
  for (std::uint64_t i = 0; i < 100; ++i) journal_write_entry(w, 2000 + i, "route", {});
  EXPECT_EQ(text(w.watch_buffer.back()),
            R"({"activity":{},"counts":{"route":100},"from":2000,"k":"summarized","t":2099,"to":2099})");
  EXPECT_TRUE(w.counts.empty());
  EXPECT_TRUE(w.activity.empty());
}

TEST(JournalWriter, DroppingTheWriterFlushesWithTheClocksTime) {
  TempDir dir;
  util::ManualClock clock;
  std::filesystem::path path;
  {
    auto w = journal_open(dir.path(), "host", "s", {}, clock);
    journal_write_entry(w, kT, "note", {});
    w.soft = true;
    journal_write_entry(w, kT + 1, "window", {});
    journal_write_entry(w, kT + 2, "screen", {});
    path = *w.path;
    clock.advance(std::chrono::milliseconds(5000));
    JournalWriter moved = std::move(w);
  }
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u) << "the moved-from writer adds nothing";
  EXPECT_EQ(lines[2], R"({"activity":{},"counts":{"screen":1,"window":1},"from":1700000000001,)"
                      R"("k":"summarized","t":1700000005000,"to":1700000005000})");
}

TEST(JournalWriter, WatchBufferBoundedUntilWatchedAndFilledWhenTheFileCannotOpen) {
  TempDir dir;
  util::ManualClock clock;
  put(dir / "blocker", "a file where the folder should be");
  auto w = journal_open(dir / "blocker", "host", "s", {}, clock);
  for (int i = 0; i < 300; ++i) journal_write_entry(w, static_cast<std::uint64_t>(i), "note", {});
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(w.bytes, 0u);
  ASSERT_EQ(w.watch_buffer.size(), kWatchBufferUnwatched);
  EXPECT_EQ(text(w.watch_buffer.front()), R"({"k":"note","t":0})") << "the header is not in the buffer";
  EXPECT_EQ(text(w.watch_buffer.back()), R"({"k":"note","t":255})");

  w.watch = true;
  for (int i = 0; i < 10; ++i) journal_write_entry(w, 1, "note", {});
  EXPECT_EQ(w.watch_buffer.size(), kWatchBufferUnwatched + 10);

  std::filesystem::remove(dir / "blocker");
  std::filesystem::create_directory(dir / "blocker");
  journal_write_entry(w, 1, "note", {});
  EXPECT_FALSE(std::filesystem::exists(*w.path)) << "a failed open is not retried";
}

// Replaces write(2) with scripted faults, one per call, then the real write.
struct FaultyWrite {
  enum Fault { none, half_then_eio, zero, eintr, eio };
  std::vector<Fault> script;

  ssize_t operator()(int fd, const void* data, std::size_t size) {
    const Fault f = script.empty() ? none : script.front();
    if (!script.empty()) script.erase(script.begin());
    switch (f) {
      case half_then_eio:
        script.insert(script.begin(), eio);
        return ::write(fd, data, size / 2);
      case zero:
        return 0;
      case eintr:
        errno = EINTR;
        return -1;
      case eio:
        errno = EIO;
        return -1;
      case none:
        break;
    }
    return ::write(fd, data, size);
  }
};

TEST(JournalWriter, AFailedOrShortWriteLosesOnlyItsOwnLine) {
  TempDir dir;
  util::ManualClock clock;
  auto w = journal_open(dir.path(), "host", "s", {}, clock);
  auto faults = std::make_shared<FaultyWrite>();
  w.write_fn = [faults](int fd, const void* data, std::size_t size) { return (*faults)(fd, data, size); };

  faults->script = {FaultyWrite::eio};
  journal_write_entry(w, 1, "lost_with_header", {});
  EXPECT_EQ(w.bytes, 0u);
  journal_write_entry(w, 2, "a", {});
  faults->script = {FaultyWrite::half_then_eio};
  journal_write_entry(w, 3, "b", obj(R"({"long":"0123456789012345678901234567890123456789"})"));
  faults->script = {FaultyWrite::zero};
  journal_write_entry(w, 4, "c", {});
  faults->script = {FaultyWrite::eintr, FaultyWrite::eintr};
  journal_write_entry(w, 5, "d", {});
  journal_write_entry(w, 6, "e", {});

  const auto lines = lines_of(*w.path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with(R"({"k":"journal",)")) << "the header comes with the next line that succeeds";
  EXPECT_EQ(lines[1], R"({"k":"a","t":2})");
  EXPECT_EQ(lines[2], R"({"k":"d","t":5})") << "interrupted writes are retried";
  EXPECT_EQ(lines[3], R"({"k":"e","t":6})");
  EXPECT_EQ(w.bytes, std::filesystem::file_size(*w.path));
  EXPECT_EQ(w.watch_buffer.size(), 6u) << "lost lines still reach the watch buffer";
}

std::string jq_sorted_compact(const std::filesystem::path& file) {
  const std::string command = std::string(PONTRA_JQ_PROGRAM) + " -cS . '" + file.string() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  return out;
}

TEST(JournalWriter, EveryLineIsWhatJqWritesForItCompactWithSortedKeys) {
  ASSERT_STRNE(PONTRA_JQ_PROGRAM, "") << "the jq program (Debian package jq) is needed";
  TempDir dir;
  util::ManualClock clock;
  std::filesystem::path path;
  {
    auto w = journal_open(dir.path(), "host", "s-1",
                          object_of({{"\xC5\xBC", "\xC3\xB3"}, {"peer_name", "A \"q\" \\ / <b>"}, {"Z", 1}}), clock);
    auto faults = std::make_shared<FaultyWrite>();
    w.write_fn = [faults](int fd, const void* data, std::size_t size) { return (*faults)(fd, data, size); };
    journal_write_entry(
        w, kT, "text",
        obj(R"({"s":"\u0001\t\n\r\b\f\u001f end","u":"za\u017c\u00f3\u0142\u0107 \ud83d\ude00","e":""})"));
    journal_write_entry(w, kT, "numbers", obj(R"({"i":-12,"u":18014398509481984,"f":1.5,"g":-2.25,"z":0})"));
    journal_write_entry(w, kT, "nested",
                        object_of({{"a", json::Value(json::Array(60, obj(R"({"b":[1,{}],"a":[]})")))},
                                   {"bad", "x\xFF\xC0y"},
                                   {"long", std::string(400, 'q')}}));
    journal_write_entry(w, kT, "clipboard", obj(R"({"text":"x","bytes":5})"));
    journal_write_entry(w, kT, "terms", obj(R"({"terms":{"text":"Terms","v":2}})"));
    faults->script = {FaultyWrite::half_then_eio};
    journal_write_entry(w, kT, "lost", obj(R"({"p":"a line cut in the middle"})"));
    w.bytes = kHardCapBytes;
    journal_write_entry(w, kT, "big", {});
    journal_write_entry(w, kT + 1, "window", obj(R"({"app":"x"})"));
    journal_write_entry(w, kT + 2, "activity", obj(R"({"keys":4})"));
    journal_write_entry(w, kT + 3, "end", obj(R"({"reason":{"code":"x","by":null}})"));
    path = *w.path;
  }
  const std::string file = slurp(path);
  EXPECT_EQ(lines_of(path).size(), 11u);
  EXPECT_EQ(jq_sorted_compact(path), file);
}

}  // namespace
}  // namespace pontra::journal
