#pragma once

// The answer of every file check, the problem codes, and the file kinds named by extension or by content.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/json_value.hpp"

namespace pontra::modules::travok {

// Clean, a problem code (a static text), or the operating system's error of an open or read. A check stopped by
// the context's cancel flag or deadline answers the error EINTR; the run asks the context which of the two it was.
class FormatOutcome {
 public:
  static FormatOutcome clean() { return {}; }
  static FormatOutcome damage(const char* code) { return FormatOutcome(code, 0); }
  static FormatOutcome io_error(int err) { return FormatOutcome(nullptr, err ? err : EIO); }
  static FormatOutcome interrupted() { return io_error(EINTR); }

  bool is_clean() const noexcept { return !code_ && !err_; }
  bool is_damage() const noexcept { return code_ != nullptr; }
  bool is_io_error() const noexcept { return err_ != 0; }
  bool is_interrupted() const noexcept { return err_ == EINTR; }
  // The problem code; empty unless this is a problem.
  std::string_view code() const noexcept { return code_ ? std::string_view(code_) : std::string_view(); }
  int error() const noexcept { return err_; }

  friend bool operator==(const FormatOutcome& a, const FormatOutcome& b) noexcept {
    return a.code() == b.code() && a.err_ == b.err_;
  }
  // "clean", the code, or "errno N"; for logs and test messages.
  std::string describe() const;

 private:
  FormatOutcome() = default;
  FormatOutcome(const char* code, int err) : code_(code), err_(err) {}
  const char* code_ = nullptr;
  int err_ = 0;
};

// Problem codes. The suspect ones mark files that may be sound but could not be confirmed.
namespace code {
inline constexpr const char* too_small = "too_small";
inline constexpr const char* no_header = "no_header";
inline constexpr const char* no_startxref = "no_startxref";
inline constexpr const char* bad_xref = "bad_xref";
inline constexpr const char* not_office_document = "not_office_document";
inline constexpr const char* null_block = "null_block";
inline constexpr const char* format_mismatch = "format_mismatch";
inline constexpr const char* unreadable = "unreadable";
inline constexpr const char* bad_segment = "bad_segment";
inline constexpr const char* no_image_data = "no_image_data";
inline constexpr const char* bad_dimensions = "bad_dimensions";
inline constexpr const char* no_eof = "no_eof";
inline constexpr const char* no_end_of_directory = "no_end_of_directory";
inline constexpr const char* bad_directory = "bad_directory";
inline constexpr const char* bad_local_header = "bad_local_header";
inline constexpr const char* bad_chunk = "bad_chunk";
inline constexpr const char* bad_checksum = "bad_checksum";
inline constexpr const char* truncated = "truncated";
inline constexpr const char* bad_box = "bad_box";
inline constexpr const char* no_index = "no_index";
inline constexpr const char* bad_block = "bad_block";
inline constexpr const char* bad_structure = "bad_structure";
inline constexpr const char* bad_ifd = "bad_ifd";
inline constexpr const char* bad_image_data = "bad_image_data";
inline constexpr const char* no_media_data = "no_media_data";
}  // namespace code

bool is_suspect_code(std::string_view code) noexcept;

enum class Kind : std::uint8_t {
  pdf,
  zip,
  ooxml,
  doc,
  xls,
  ppt,
  jpeg,
  tiff,
  webp,
  png,
  bmp,
  gif,
  raw,
  mp4,
  avi,
  mkv,
  asf,
  flv
};
inline constexpr std::size_t kKindCount = 18;

std::string_view kind_name(Kind kind) noexcept;
std::optional<Kind> kind_from_name(std::string_view name) noexcept;
// "doc", "image", "raw" or "video" (any name not in the table counts as video).
std::string_view kind_group(std::string_view kind_name) noexcept;

// The kind of a path's extension (the text after the last dot of the last component, valid UTF-8, compared after
// ASCII lower-casing); nothing for a name without a dot, a hidden name whose only dot comes first, or a name ending
// in a dot.
std::optional<Kind> file_kind_for_ext(std::string_view path);
// The lower-cased extension of the path's last component, as `file_kind_for_ext` takes it; empty when none.
std::string path_extension(std::string_view path);

// Whether the run's "types" list admits the kind: no list admits all, an empty one nothing.
bool travok_kind_allowed(const std::optional<std::vector<std::string>>& types, std::string_view kind_name);

// The kind the first bytes of a file (at most 16 are looked at) show, by signature.
std::optional<Kind> sniff_kind(std::span<const std::uint8_t> head) noexcept;
// Whether `head` has at least 12 bytes, begins "RIFF" and names the form at 8.
bool riff_form_is(std::span<const std::uint8_t> head, std::string_view form) noexcept;

struct KindCounts {
  std::uint64_t checked = 0;
  std::uint64_t damaged = 0;
  std::uint64_t suspected = 0;
};
// One entry per counted kind, ordered by kind name: {"checked", "damaged", "suspected"}.
std::vector<std::pair<std::string, json::Value>> by_kind_summary(
    const std::vector<std::pair<std::string, KindCounts>>& counts);
// The "path" text of each item object; an empty text for anything else.
std::vector<std::string> action_item_paths(const std::vector<json::Value>& items);

}  // namespace pontra::modules::travok
