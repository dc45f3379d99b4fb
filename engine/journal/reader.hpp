#pragma once

// Reading journal folders and files, page by page, and appending entries to a journal. All of it is synchronous
// file work for the blocking pool. Names coming from pages or host commands pass `journal_name_ok` before any
// file is touched; it is the only gate, so it admits no folder separator and no "..".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::journal {

// Error codes, as pages and the host's commands receive them.
inline constexpr std::string_view kBadName = "bad_name";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kWriteFailed = "write";

// Bytes of compact JSON a page of the host's journal command holds (one longer entry still comes alone).
inline constexpr std::uint64_t kHostPageBudget = 400'000;

// 6 to 120 bytes, "h-" or "v-" first, ".jsonl" last, only ASCII letters, digits, "-", "." and "_", and no "..".
bool journal_name_ok(std::string_view name);

// One item per journal of `folder`, newest "started" first: the header's members but "k" and "t", with "file",
// "started", "ended", "duration_s", "complete", "reason" and "bytes". Files whose first 4096 bytes hold no
// "journal" line are left out; an unreadable folder gives an empty list.
std::vector<json::Value> journal_files_list(const std::filesystem::path& folder);

// Every object line of the journal in file order, the header included, with each "terms" that names a stored terms
// text given its "text". Errors: `kBadName`, `kNotFound`.
Result<std::vector<json::Value>> journal_file_read(const std::filesystem::path& folder, std::string_view name);

// {"entries": [...], "next": index or null}: the entries from `start` on while their compact JSON stays within
// `budget` bytes in sum; the first is always taken. Errors as `journal_file_read`.
Result<json::Value> journal_read_page(const std::filesystem::path& folder, std::string_view name, std::uint64_t start,
                                      std::uint64_t budget);

// Appends `entries` to the journal folder/name through a writer opened for appending (no second header, caps by
// the file's size). Entries without a string "k", or with "k" "journal", are skipped; one without an unsigned "t"
// gets the clock's time. Errors: `kBadName` (nothing touched), `kWriteFailed` (the file could not be opened).
Result<void> journal_append_entries(const std::filesystem::path& folder, std::string_view name,
                                    const json::Value& extra, const json::Array& entries,
                                    const util::Clock& clock = util::system_clock());

// The host's journal commands: the list (empty without a folder) and one page with the host budget, or
// {"error": code} ("not_found" without a folder).
json::Value journal_list_job(const std::optional<std::filesystem::path>& folder);
json::Value journal_page_job(const std::optional<std::filesystem::path>& folder, std::string_view name,
                             std::uint64_t start);

}  // namespace pontra::journal
