#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "engine/log/logfile.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::log {
namespace {

constexpr std::array<std::string_view, 7> kQuietPrefixes = {"webrtc", "rtc", "ice", "sctp", "dtls", "websocket", "tls"};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void append_byte_escape(std::string& out, unsigned char b) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", b); }

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "OFF";
}

Level parse_level_filter(std::optional<std::string_view> value) {
  if (!value || !util::is_valid_utf8(*value)) return Level::info;
  std::string_view v = *value;
  if (const auto eq = v.rfind('='); eq != std::string_view::npos) v.remove_prefix(eq + 1);
  constexpr std::array<std::pair<std::string_view, Level>, 6> kNames = {{{"off", Level::off},
                                                                         {"error", Level::error},
                                                                         {"warn", Level::warn},
                                                                         {"info", Level::info},
                                                                         {"debug", Level::debug},
                                                                         {"trace", Level::trace}}};
  for (const auto& [name, level] : kNames) {
    if (equals_ascii_nocase(v, name)) return level;
  }
  return Level::info;
}

bool target_passes(Level level, std::string_view target) noexcept {
  // "rtc_mdns" also begins with "rtc", so it is tested first.
  if (target.starts_with("rtc_mdns")) return level <= Level::error;
  for (std::string_view prefix : kQuietPrefixes) {
    if (target.starts_with(prefix)) return level <= Level::warn;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_byte_escape(out, b);
      }
      ++pos;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = util::utf8_sequence_length(text.substr(pos), &bad);
    if (n == 0) {
      for (std::size_t i = 0; i < bad; ++i) append_byte_escape(out, static_cast<unsigned char>(text[pos + i]));
      pos += bad;
      continue;
    }
    const auto b1 = n > 1 ? static_cast<unsigned char>(text[pos + 1]) : 0;
    const auto b2 = n > 2 ? static_cast<unsigned char>(text[pos + 2]) : 0;
    if (n == 2 && b == 0xC2 && b1 <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b1);  // C1 controls U+0080..U+009F
    } else if (n == 3 && b == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) {
      out += b2 == 0xA8 ? "\\u{2028}" : "\\u{2029}";  // editors and viewers break lines on these
    } else {
      out.append(text.substr(pos, n));
    }
    pos += n;
  }
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        util::Clock::wall_time_point at) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  const long long secs = ns < 0 ? 0 : ns / 1'000'000'000;
  const long long millis = ns < 0 ? 0 : (ns % 1'000'000'000) / 1'000'000;
  std::string line;
  line.reserve(32 + target.size() + message.size());
  fmt::format_to(std::back_inserter(line), "{}.{:03} {:<5} ", secs, millis, level_name(level));
  append_escaped(line, target);
  line += ": ";
  append_escaped(line, message);
  line.push_back('\n');
  return line;
}

FileLogger::FileLogger(std::filesystem::path path, Level max_level, const util::Clock& clock)
    : path_(std::move(path)), rotated_path_(path_.string() + ".1"), max_level_(max_level), clock_(clock) {
  std::lock_guard lock(mu_);
  open_locked();
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogger::enabled(Level level, std::string_view target) const {
  if (level == Level::off || level > max_level_) return false;
  return target_passes(level, target);
}

// Only this user reads the log: a new file is made 0600 and one left by an older version loses its other bits.
void FileLogger::open_locked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) (void)::fchmod(fd_, 0600);
}

void FileLogger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  const std::string line = format_line(level, target, message, clock_.wall());

  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateAbove) {
      ::close(fd_);
      fd_ = -1;
      // A failed rename leaves the oversized file in place; it is reopened below and tried again next line.
      ::rename(path_.c_str(), rotated_path_.c_str());
    }
  }
  if (fd_ < 0) open_locked();
  if (fd_ < 0) return;

  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a logger has nowhere to report its own failures
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileLogger::flush() { std::lock_guard lock(mu_); }

}  // namespace pontra::log
