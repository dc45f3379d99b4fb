#pragma once

// The service report document as the pages send it: records written as JSON objects or positional arrays, every
// field optional with a default, no null, integers checked against their width. `read_report` reads it whole or
// refuses it with the reader's description of the first problem.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::report {

// The largest document read: eight screenshots of 1,600 pixels in base64 exceed the usual JSON limit.
inline constexpr std::size_t kMaxReportBytes = std::size_t{64} << 20;

struct Technician {
  std::string name;
  std::string company;
  std::string contact;
  std::string logo;  // base64 of a PNG or JPEG file
  bool operator==(const Technician&) const = default;
};

struct Client {
  std::string computer;
  std::string id;
  std::string os;
  bool operator==(const Client&) const = default;
};

// The report's permission flags: the four of the session's control and exchange, and its recording.
struct ReportPerm {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool recording = false;
  bool operator==(const ReportPerm&) const = default;
};

struct Session {
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::string viewer;
  ReportPerm perm;
  std::uint32_t finance_events = 0;
  bool operator==(const Session&) const = default;
};

struct Diagnostic {
  std::string area;
  std::string result;
  std::string verdict;
  std::string next;
  bool operator==(const Diagnostic&) const = default;
};

struct FileItem {
  std::string name;
  std::uint64_t size = 0;
  std::string dir;
  bool operator==(const FileItem&) const = default;
};

struct CommandItem {
  std::string cmd;
  std::string result;
  std::int64_t at = 0;
  bool operator==(const CommandItem&) const = default;
};

struct ToolRun {
  std::string app;
  std::string version;
  std::string time;
  std::vector<std::string> files;
  bool operator==(const ToolRun&) const = default;
};

struct Screenshot {
  std::string image;  // base64 of a PNG or JPEG file
  std::string caption;
  std::int64_t at = 0;
  bool operator==(const Screenshot&) const = default;
};

struct Section {
  std::string title;
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> rows;
  std::vector<float> widths;
  bool operator==(const Section&) const = default;
};

struct Report {
  std::string lang;
  std::string number;
  std::int64_t created_at = 0;
  std::int32_t utc_offset_min = 0;
  Technician technician;
  Client client;
  Session session;
  std::vector<Diagnostic> diagnostics;
  std::vector<FileItem> files;
  std::vector<CommandItem> commands;
  std::vector<ToolRun> tools;
  std::string note;
  std::string problem;
  std::string recommendations;
  std::vector<Screenshot> screenshots;
  std::map<std::string, std::string, std::less<>> labels;
  std::vector<std::pair<std::string, std::string>> extra;
  std::vector<Section> sections;
  std::string summary;
  bool operator==(const Report&) const = default;
};

// Reads the whole document; trailing text other than white space, a wrong kind anywhere, null, an integer out of
// its width, a repeated record field or an over-long positional record refuse it.
Result<Report> read_report(std::string_view text);

}  // namespace pontra::report
