#pragma once

// The log file: the process-wide sink of the logging facade, writing one line per record to `krv.log` in the
// per-user log folder and rotating it into `krv.log.1` above 5 MiB; and the tail reader for problem reports.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::log {

// The environment variable that sets the level filter, e.g. "debug" or "signal=info,session=debug".
inline constexpr const char* kLevelVariable = "PONTRA_LOG";
// A log file larger than this is rotated before the next line.
inline constexpr std::uint64_t kRotateAbove = 5'242'880;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for off, which is never written).
std::string_view level_name(Level level) noexcept;

// The level a filter value selects: the part after its last "=", matched case-insensitively and untrimmed
// against the level names; anything else, invalid UTF-8 and an unset variable (nullopt) give info.
Level parse_level_filter(std::optional<std::string_view> value);

// The target rule of the log file: network-stack targets ("webrtc", "rtc", "ice", "sctp", "dtls", "websocket",
// "tls" and whatever begins with them) pass only warnings and errors, "rtc_mdns" only errors.
bool target_passes(Level level, std::string_view target) noexcept;

// Appends `text` with control characters escaped so that no record can start a line of its own: line feed,
// carriage return and tab as \n \r \t, other C0 bytes, DEL and bytes that are not UTF-8 as \xNN, C1 controls and
// the Unicode line and paragraph separators as \u{NN}.
void append_escaped(std::string& out, std::string_view text);

// One line of the file: "<unix seconds>.<ms, 3 digits> <level padded to 5> <target>: <message>\n"; a time
// before the epoch is written as 0.000.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        util::Clock::wall_time_point at);

// Writes records to one file. Any thread may log; lines are formatted outside the lock and written whole under
// it, so lines never interleave. A file that cannot be opened is retried at every record. The file is 0600.
class FileLogger final : public Sink {
 public:
  FileLogger(std::filesystem::path path, Level max_level, const util::Clock& clock = util::system_clock());
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool enabled(Level level, std::string_view target) const override;
  void write(Level level, std::string_view target, std::string_view message) override;
  // Lines are written unbuffered, so there is nothing to push out; only waits for a line in progress.
  void flush() override;

  const std::filesystem::path& path() const { return path_; }
  Level max_level() const { return max_level_; }

 private:
  void open_locked();

  const std::filesystem::path path_;
  const std::filesystem::path rotated_path_;
  const Level max_level_;
  const util::Clock& clock_;
  std::mutex mu_;
  int fd_ = -1;
};

// HOME/.local/state/dunmar-remote/logs; relative to the current folder when HOME is unset or empty.
std::filesystem::path log_dir();
std::filesystem::path log_dir_for_home(std::string_view home);

// Creates `dir` and its missing parents 0700 (an existing `dir` is set to 0700), installs a FileLogger on `dir`/krv.log
// as the facade's sink with the level of PONTRA_LOG and logs the start line. Once per process: a second call returns an
// error and changes nothing that is in place.
Result<void> logfile_init(const std::filesystem::path& dir);

// The folder the first successful logfile_init recorded, if any.
std::optional<std::filesystem::path> log_directory();

struct LogTail {
  std::string label;  // "krv.log", "krv.log.1", "agent/krv.log", "agent/krv.log.1"
  std::string text;   // valid UTF-8
};

// The last `budget` bytes of each log file of the recorded folder (and its "agent" sub-folder), cut to start at a
// whole line when the file was longer. Files that cannot be read are left out; no folder gives an empty list.
std::vector<LogTail> read_log_tail(std::size_t budget);
std::vector<LogTail> read_log_tail_in(const std::filesystem::path& dir, std::size_t budget);

}  // namespace pontra::log
