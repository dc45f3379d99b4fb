#pragma once

// The problem package: the manifest of log tails, the update log's tail and the last session summaries that the
// main page compresses and uploads or saves, the save of that package, and the summaries kept for it.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/json_value.hpp"
#include "shell/core/records.hpp"

namespace pontra::commands {
class Registry;
}

namespace pontra::problem {

inline constexpr std::size_t kAppLogTail = 1'048'576;
inline constexpr std::size_t kUpdateLogTail = 65'536;
inline constexpr std::size_t kSummariesKept = 3;
inline constexpr std::string_view kPackageFallback = "pontra-zgloszenie.gz";

// The summaries of the most recent sessions, oldest first, one per session: a new summary of a session replaces
// its old one and moves to the end. Kept for the life of the process only.
class SummaryStore {
 public:
  void stash(std::string_view key, const json::Value& value);
  // One "sessions" part per summary, oldest first: "sesja <key>" and the value as indented JSON with sorted keys.
  std::vector<commands::ProblemPart> parts() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> entries_;
};

// The process's store; the host-event bridge fills it from every "session_summary".
SummaryStore& summary_store();
void stash_keyed_json(std::string_view key, const json::Value& value);

// The end of `bytes` within `max`, from the first line start when cut (whole when the cut part has no line feed),
// as UTF-8 with U+FFFD for invalid sequences.
std::string tail_text(std::string_view bytes, std::size_t max);

// The "app" parts of the log folder (none without one) and the "update" part of <data>/logs/update.log.
std::vector<commands::ProblemPart> app_log_parts(const std::optional<std::filesystem::path>& log_dir);
std::optional<commands::ProblemPart> update_log_part(const std::filesystem::path& data_dir);
// The manifest of the given parts with this program's version and platform.
commands::ProblemManifest problem_manifest(std::vector<commands::ProblemPart> parts);

// problem_collect, problem_save, problem_open.
void register_problem_commands(commands::Registry& reg);

}  // namespace pontra::problem
