// File lists on the clipboard: file:// URIs, text/uri-list and x-special/gnome-copied-files.

#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::platform::clipboard {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at "\n", dropping a "\r" before it.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::string uri_list_text(const std::vector<std::filesystem::path>& paths) {
  std::string text;
  for (const auto& path : paths) text += file_uri(path) + "\r\n";
  return text;
}

std::string gnome_copied_files_text(const std::vector<std::filesystem::path>& paths) {
  std::string text = "copy";
  for (const auto& path : paths) text += "\n" + file_uri(path);
  return text;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> entries;
  for (const std::string_view line : lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    entries.emplace_back(line);
  }
  return entries;
}

std::vector<std::string> parse_gnome_copied_files(std::string_view text) {
  std::vector<std::string> entries;
  const auto all = lines(text);
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (!all[i].empty()) entries.emplace_back(all[i]);
  }
  return entries;
}

std::filesystem::path entry_to_path(std::string_view entry) {
  constexpr std::string_view kScheme = "file://";
  constexpr std::string_view kLocalhost = "localhost";
  if (entry.size() < kScheme.size() || !entry.starts_with(kScheme)) return std::filesystem::path(std::string(entry));
  std::string_view rest = entry.substr(kScheme.size());
  if (rest.size() >= kLocalhost.size() && rest.starts_with(kLocalhost)) rest.remove_prefix(kLocalhost.size());
  std::string bytes;
  bytes.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      bytes += rest[i];
    }
  }
  std::string text = util::utf8_lossy(bytes);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

std::vector<std::filesystem::path> absolute_paths(const std::vector<std::string>& entries) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : entries) {
    auto path = entry_to_path(entry);
    if (path.is_absolute()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace pontra::platform::clipboard
