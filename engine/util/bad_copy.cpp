#include "engine/util/bad_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pontra::util {
namespace {

// The Unix seconds of a name "<file>.bad-<seconds>", if it is one.
std::optional<std::uint64_t> bad_copy_seconds(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(digits));
}

using Copies = std::vector<std::pair<std::uint64_t, std::filesystem::path>>;

Copies bad_copies(const std::filesystem::path& dir, std::string_view file) {
  const std::string prefix = std::string(file) + ".bad-";
  Copies copies;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (auto at = bad_copy_seconds(entry.path().filename().native(), prefix)) copies.emplace_back(*at, entry.path());
  }
  return copies;
}

// Removes the oldest kept copies of `file` beyond the newest kKeptBadCopies.
void prune_bad_copies(const std::filesystem::path& dir, std::string_view file) {
  auto copies = bad_copies(dir, file);
  std::error_code ec;
  if (copies.size() <= kKeptBadCopies) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptBadCopies; i < copies.size(); ++i) std::filesystem::remove(copies[i].second, ec);
}

}  // namespace

Result<std::filesystem::path> move_aside_bad_copy(const std::filesystem::path& dir, std::string_view file,
                                                  long long now_seconds) {
  const std::filesystem::path from = dir / std::string(file);
  // Never older than a copy already kept: the newest copy must be the one just made, or the pruning would take it.
  long long start = std::max(0LL, now_seconds);
  for (const auto& [at, path] : bad_copies(dir, file)) {
    if (at < static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      start = std::max(start, static_cast<long long>(at) + 1);
    }
  }
  for (long long at = start; at < start + 100; ++at) {
    const std::filesystem::path to = dir / fmt::format("{}.bad-{}", file, at);
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the no-replace flag: look first, then rename.
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
      } else {
        rc = ::rename(from.c_str(), to.c_str());
      }
    }
    if (rc == 0) {
      ::chmod(to.c_str(), 0600);
      prune_bad_copies(dir, file);
      return to;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  return fail(std::generic_category().message(err), err);
}

}  // namespace pontra::util
