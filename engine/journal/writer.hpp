#pragma once

// The session journal: one JSON-lines file per session, the first line describing the session and every further
// line one event. Each line is one compact JSON object with its members in ascending byte order of their names.
// The writer keeps journals small and free of secrets: long values are cut, clipboard text is never stored, a terms
// text is stored once in a side file "terms-<sha256>.txt" and referred to by its hash, and past 1 MiB (then 2 MiB)
// routine entries are only counted into periodic "summarized" lines.
//
// Files are private: journals and terms files are created 0600, missing folders 0700.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::journal {

// Past this many bytes the routine kinds are counted instead of written ("cap" level "soft").
inline constexpr std::uint64_t kSoftCapBytes = 1'048'576;
// Past this many bytes every entry but "end", caps, summaries and local "report"/"outcome" is counted.
inline constexpr std::uint64_t kHardCapBytes = 2'097'152;
// Counted entries that make a "summarized" line.
inline constexpr std::uint64_t kSummaryEvery = 100;
// Lines the watch buffer keeps while nobody watches.
inline constexpr std::size_t kWatchBufferUnwatched = 256;
// Characters of a string and elements of an array that `journal_value_limit` keeps.
inline constexpr std::size_t kValueChars = 300;
inline constexpr std::size_t kValueElements = 50;
// Characters of a cleaned terms text.
inline constexpr std::size_t kTermsChars = 4000;
// A terms file larger than this is not one the writer made (4000 characters of at most 4 bytes).
inline constexpr std::size_t kTermsFileMaxBytes = 64 * 1024;

// The kinds counted after the soft cap, in the order the "cap" line lists them.
inline constexpr std::string_view kSoftCapKinds[] = {"activity", "window",      "clipboard",    "stream",
                                                     "screen",   "cursor_mode", "display_mode", "route"};

// How a line reaches the file; write(2) unless a test puts a failing one in.
using JournalWriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// One open journal. The fields are the journal's state as callers and tests read it; the file itself opens on the
// first line. Destroying the writer writes the pending summary with the clock's time and closes the file.
// Not shared between threads without the owner's lock.
class JournalWriter {
 public:
  JournalWriter(std::optional<std::filesystem::path> path, json::Value header, const util::Clock& clock);
  ~JournalWriter();
  JournalWriter(JournalWriter&& other) noexcept;
  JournalWriter& operator=(JournalWriter&& other) noexcept;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Copies of the lines written after the header, for a viewer that watches the journal.
  std::vector<json::Value> watch_buffer;
  // Absent: nothing is written to disk.
  std::optional<std::filesystem::path> path;
  // The first line.
  json::Value header;
  // Bytes written through this writer; for a file opened for appending, its size at opening.
  std::uint64_t bytes = 0;
  // Entries counted instead of written since the last summary, by kind.
  std::map<std::string, std::uint64_t> counts;
  // Sums of the unsigned members of counted "activity" entries.
  std::map<std::string, std::uint64_t> activity;
  // "t" of the first entry counted since the last summary.
  std::uint64_t from = 0;
  // Opening the file failed; no further attempt is made.
  bool failed = false;
  bool soft = false;
  bool hard = false;
  // While set the watch buffer keeps every line.
  bool watch = false;

  // Test seam: replaces write(2) for the lines of this writer.
  JournalWriteFn write_fn;

  const util::Clock& clock() const noexcept { return *clock_; }

 private:
  friend void journal_write_line(JournalWriter& w, const json::Value& value);

  void close() noexcept;
  // Opens the file on the first line; false when it is not open (now or earlier failed).
  bool ensure_open();
  // Writes `line` whole or leaves the file as it was; true when every byte was written.
  bool write_whole(std::string_view line);

  const util::Clock* clock_;
  int fd_ = -1;
  // The file was missing or empty when opened and the header is not written yet.
  bool header_pending_ = false;
};

// Milliseconds of Unix time on the clock's wall reading; 0 before the epoch.
std::uint64_t journal_time_ms(const util::Clock& clock);

// A journal for the session, opened at the clock's time: the header {"k":"journal","role","session","t","v":1}
// with the limited members of `extra` (an object) put in, and the path folder/`journal_file_name` when a folder is
// given. Creates no file.
JournalWriter journal_open(const std::optional<std::filesystem::path>& folder, std::string_view role,
                           std::string_view session, const json::Value& extra,
                           const util::Clock& clock = util::system_clock());

// A writer appending to the journal at `path`: role "viewer", an empty session, bytes the file's current size (0
// when it cannot be read) and the caps that size has passed, without writing "cap" lines for them.
JournalWriter journal_open_file(const std::filesystem::path& path, const json::Value& extra,
                                const util::Clock& clock = util::system_clock());

// Prepares the entry {"t","k", members of `data`} and writes it (true) or counts it into the next summary (false).
// The data's own "t" and "k" are dropped, a "clipboard" entry loses "text", "masked" and "preview", a terms text
// under "terms"."text" goes to its side file, and values are limited.
bool journal_write_entry(JournalWriter& w, std::uint64_t t, std::string_view kind, const json::Value& data);

// Writes one line as it is (after the header when the file is new) and offers it to the watch buffer. A line the
// file does not take whole is lost alone: the file is cut back to its size before the line.
void journal_write_line(JournalWriter& w, const json::Value& value);

// Writes the pending "summarized" line at time `t`, if anything was counted.
void journal_flush_summary(JournalWriter& w, std::uint64_t t);

// "v-" for the role "viewer" and "h-" for any other, the time, "-", the tag and ".jsonl". The tag keeps the ASCII
// letters, digits, "_" and "-" of `tag` (at most 64 of them), or is "s" when none remain.
std::string journal_file_name(std::string_view role, std::uint64_t t, std::string_view tag);

// Strings beyond 300 characters cut to 300 plus "…", arrays beyond 50 elements cut to 50 plus {"more": dropped},
// at every depth. Ill-formed UTF-8 in strings is replaced, so the value always writes as valid JSON.
json::Value journal_value_limit(const json::Value& value);

// A terms text as the journal keeps it: CR LF to LF, control characters other than LF dropped (U+007F to U+009F
// too), at most 4000 characters, Unicode white space trimmed at both ends.
std::string journal_value_trim(std::string_view text);

// The name of the terms file of a cleaned terms text's SHA-256 (64 lowercase hex digits).
std::string journal_terms_file_name(std::string_view sha256_hex);

// The terms text stored under the hash `h` in `folder`: only when `h` is 64 lowercase hex digits and the file's
// content is valid UTF-8 whose SHA-256 is `h`.
std::optional<std::string> journal_terms_read(const std::filesystem::path& folder, std::string_view h);

}  // namespace pontra::journal
