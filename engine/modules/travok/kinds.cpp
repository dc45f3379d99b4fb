#include "engine/modules/travok/kinds.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/util/utf8.hpp"

namespace pontra::modules::travok {

std::string FormatOutcome::describe() const {
  if (code_) return code_;
  if (err_) return "errno " + std::to_string(err_);
  return "clean";
}

bool is_suspect_code(std::string_view c) noexcept {
  static constexpr std::array<std::string_view, 8> suspect = {
      code::too_small,           code::no_header,  code::no_startxref,    code::bad_xref,
      code::not_office_document, code::null_block, code::format_mismatch, code::unreadable};
  return std::find(suspect.begin(), suspect.end(), c) != suspect.end();
}

namespace {

constexpr std::array<std::string_view, kKindCount> kNames = {"pdf",  "zip",  "ooxml", "doc", "xls", "ppt",
                                                             "jpeg", "tiff", "webp",  "png", "bmp", "gif",
                                                             "raw",  "mp4",  "avi",   "mkv", "asf", "flv"};

struct ExtKind {
  std::string_view ext;
  Kind kind;
};
constexpr ExtKind kExts[] = {
    {"pdf", Kind::pdf},    {"zip", Kind::zip},    {"docx", Kind::ooxml}, {"xlsx", Kind::ooxml}, {"pptx", Kind::ooxml},
    {"docm", Kind::ooxml}, {"xlsm", Kind::ooxml}, {"pptm", Kind::ooxml}, {"doc", Kind::doc},    {"dot", Kind::doc},
    {"xls", Kind::xls},    {"xlt", Kind::xls},    {"ppt", Kind::ppt},    {"pps", Kind::ppt},    {"jpg", Kind::jpeg},
    {"jpeg", Kind::jpeg},  {"tif", Kind::tiff},   {"tiff", Kind::tiff},  {"webp", Kind::webp},  {"png", Kind::png},
    {"bmp", Kind::bmp},    {"gif", Kind::gif},    {"cr2", Kind::raw},    {"cr3", Kind::raw},    {"nef", Kind::raw},
    {"arw", Kind::raw},    {"dng", Kind::raw},    {"orf", Kind::raw},    {"rw2", Kind::raw},    {"raf", Kind::raw},
    {"mp4", Kind::mp4},    {"m4v", Kind::mp4},    {"mov", Kind::mp4},    {"m4a", Kind::mp4},    {"3gp", Kind::mp4},
    {"3g2", Kind::mp4},    {"qt", Kind::mp4},     {"avi", Kind::avi},    {"mkv", Kind::mkv},    {"webm", Kind::mkv},
    {"wmv", Kind::asf},    {"asf", Kind::asf},    {"flv", Kind::flv}};

}  // namespace

std::string_view kind_name(Kind kind) noexcept { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<Kind> kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Kind>(i);
  return std::nullopt;
}

std::string_view kind_group(std::string_view k) noexcept {
  for (std::string_view d : {"pdf", "zip", "ooxml", "doc", "xls", "ppt"})
    if (k == d) return "doc";
  for (std::string_view i : {"jpeg", "tiff", "webp", "png", "bmp", "gif"})
    if (k == i) return "image";
  if (k == "raw") return "raw";
  return "video";
}

std::string path_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::optional<Kind> file_kind_for_ext(std::string_view path) {
  const std::string ext = path_extension(path);
  if (ext.empty() || !util::is_valid_utf8(ext)) return std::nullopt;
  for (const auto& e : kExts)
    if (e.ext == ext) return e.kind;
  return std::nullopt;
}

bool travok_kind_allowed(const std::optional<std::vector<std::string>>& types, std::string_view kind) {
  if (!types) return true;
  const std::string_view group = kind_group(kind);
  return std::find(types->begin(), types->end(), group) != types->end();
}

bool riff_form_is(std::span<const std::uint8_t> head, std::string_view form) noexcept {
  return head.size() >= 12 && form.size() == 4 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
         std::memcmp(head.data() + 8, form.data(), 4) == 0;
}

std::optional<Kind> sniff_kind(std::span<const std::uint8_t> head) noexcept {
  head = head.first(std::min<std::size_t>(head.size(), 16));
  auto starts = [&](std::string_view sig) {
    return head.size() >= sig.size() && std::memcmp(head.data(), sig.data(), sig.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("%PDF-")) return Kind::pdf;
  if (starts("PK\x03\x04"sv)) return Kind::zip;
  if (starts("\xFF\xD8\xFF"sv)) return Kind::jpeg;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return Kind::png;
  if (starts("GIF87a") || starts("GIF89a")) return Kind::gif;
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return Kind::tiff;
  if (starts("BM")) return Kind::bmp;
  if (riff_form_is(head, "WEBP")) return Kind::webp;
  if (riff_form_is(head, "AVI ")) return Kind::avi;
  if (head.size() >= 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) return Kind::mp4;
  if (starts("\x1A\x45\xDF\xA3"sv)) return Kind::mkv;
  if (starts("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv)) return Kind::asf;
  if (starts("FLV\x01"sv)) return Kind::flv;
  return std::nullopt;
}

std::vector<std::pair<std::string, json::Value>> by_kind_summary(
    const std::vector<std::pair<std::string, KindCounts>>& counts) {
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& [kind, c] : counts) {
    json::Value v = json::Value::object();
    v.add("checked", json::Value(c.checked));
    v.add("damaged", json::Value(c.damaged));
    v.add("suspected", json::Value(c.suspected));
    out.emplace_back(kind, std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::string> action_item_paths(const std::vector<json::Value>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const json::Value* p = item.is_object() ? item.find("path") : nullptr;
    const auto s = p ? p->as_string() : std::nullopt;
    out.emplace_back(s ? std::string(*s) : std::string());
  }
  return out;
}

}  // namespace pontra::modules::travok
