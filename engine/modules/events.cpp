#include "engine/modules/events.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <utility>

#include "engine/modules/generic.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

constexpr std::uint64_t kMaxHours = 720;
constexpr std::uint64_t kMaxItems = 500;
constexpr std::uint64_t kMaxLines = 5000;
constexpr std::size_t kTextChars = 100;
constexpr std::size_t kMessageChars = 300;

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLevels = {{
    {"critical", "0..2"},
    {"error", "0..3"},
    {"warning", "0..4"},
    {"info", "0..6"},
}};

int level_rank(std::string_view level) {
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (kLevels[i].first == level) return static_cast<int>(i) + 1;
  }
  return 4;
}

// An unsigned JSON integer clamped to 1..`max`; nothing for a value of another kind.
std::optional<std::uint64_t> clamped(const json::Value* v, std::uint64_t max) {
  if (v == nullptr || v->kind() != json::Kind::u64) return std::nullopt;
  return std::clamp<std::uint64_t>(v->raw_u64(), 1, max);
}

const std::string* text_member(const json::Value& obj, std::string_view key) {
  const auto* v = obj.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

std::int64_t record_time(const json::Value& entry) {
  const auto* s = text_member(entry, "__REALTIME_TIMESTAMP");
  if (s == nullptr) return 0;
  std::int64_t us = 0;
  const auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), us);
  if (ec != std::errc() || p != s->data() + s->size()) return 0;
  return us / 1'000'000;
}

std::string record_level(const json::Value& entry) {
  const auto* s = text_member(entry, "PRIORITY");
  if (s == nullptr) return "info";
  std::string_view digits = *s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || p > 255) return "info";
  if (p <= 2) return "critical";
  if (p == 3) return "error";
  if (p == 4) return "warning";
  return "info";
}

std::string record_message(const json::Value& entry) {
  const auto* v = entry.find("MESSAGE");
  if (v == nullptr) return {};
  if (const auto* s = v->if_string()) return truncate_chars(*s, kMessageChars);
  if (const auto* arr = v->if_array()) {
    std::string bytes;
    for (const auto& e : *arr) {
      if (e.kind() == json::Kind::u64) bytes.push_back(static_cast<char>(e.raw_u64() & 0xFF));
    }
    return truncate_chars(util::utf8_lossy(bytes), kMessageChars);
  }
  return {};
}

}  // namespace

Result<EventsArgs> events_args(const json::Value& args) {
  EventsArgs a;
  if (!args.is_object()) return a;
  if (const auto* log = text_member(args, "log")) {
    if (!util::equals_ascii_ci(*log, "journal")) return fail("bad_args");
  }
  if (const auto* level = text_member(args, "level")) {
    if (std::none_of(kLevels.begin(), kLevels.end(), [&](const auto& l) { return l.first == *level; })) {
      return fail("bad_args");
    }
    a.level = *level;
  }
  a.hours = clamped(args.find("hours"), kMaxHours).value_or(a.hours);
  a.max = clamped(args.find("max"), kMaxItems).value_or(a.max);
  if (const auto* text = text_member(args, "text")) {
    a.text = util::to_lower(util::utf8_prefix(util::trim(*text), kTextChars));
  }
  return a;
}

std::vector<std::string> journal_query(const EventsArgs& a) {
  const std::uint64_t lines = a.text.empty() ? a.max : std::min(a.max * 10, kMaxLines);
  std::string_view range = "0..3";
  for (const auto& [level, r] : kLevels) {
    if (level == a.level) range = r;
  }
  return {"--no-pager",
          "-o",
          "json",
          "--since",
          "-" + std::to_string(a.hours) + "h",
          "-p",
          std::string(range),
          "-n",
          std::to_string(lines)};
}

std::optional<json::Value> journal_json_record(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  const json::Value& entry = *parsed;
  std::string source;
  for (std::string_view key : {"SYSLOG_IDENTIFIER", "_COMM", "_SYSTEMD_UNIT"}) {
    if (const auto* s = text_member(entry, key)) {
      source = *s;
      break;
    }
  }
  json::Value rec = json::Value::object();
  rec.add("t", json::Value(record_time(entry)));
  rec.add("level", json::Value(record_level(entry)));
  rec.add("source", json::Value(std::move(source)));
  rec.add("id", nullptr);
  rec.add("msg", json::Value(record_message(entry)));
  return rec;
}

bool event_filter(const EventsArgs& a, const json::Value& record) {
  const auto* level = text_member(record, "level");
  if (level_rank(level != nullptr ? *level : std::string_view()) > level_rank(a.level)) return false;
  if (a.text.empty()) return true;
  for (std::string_view key : {"msg", "source", "id"}) {
    const auto* v = record.find(key);
    const std::string text = util::to_lower(v != nullptr ? json::write(*v) : std::string("null"));
    if (text.find(a.text) != std::string::npos) return true;
  }
  return false;
}

Report events_read(const json::Value& args, const ModuleCtx& ctx, const RunnerLimits& limits) {
  auto a = events_args(args);
  if (!a) return fail(a.error());
  bool saw_output = false;
  LineRecords records;
  if (auto r = run_command_lines("journalctl", journal_query(*a), ctx, saw_output, records, limits); !r) {
    return fail(r.error());
  }
  if (!saw_output) {
    // No line at all: a journalctl that cannot even tell its version means there is no journal to read.
    auto version = run_command_output("journalctl", {"--version"}, ctx, limits);
    if (!version) {
      const auto& e = version.error().message;
      return fail(e == "cancelled" || e == "timeout" ? e : std::string(platform::kUnsupported));
    }
  }
  std::deque<json::Value> ring;
  for (auto& rec : records) {
    if (!rec || !event_filter(*a, *rec)) continue;
    ring.push_back(std::move(*rec));
    if (ring.size() > a->max) ring.pop_front();
  }
  json::Array items(std::make_move_iterator(ring.rbegin()), std::make_move_iterator(ring.rend()));

  json::Value report = json::Value::object();
  report.add("verdict", "ok");
  report.add("items", json::Value(std::move(items)));
  report.add("logs", json::Value(json::Array{json::Value("journal")}));
  report.add("log", "journal");
  report.add("level", json::Value(a->level));
  report.add("hours", json::Value(a->hours));
  report.add("minutes", json::Value(a->hours * 60));
  report.add("text", json::Value(a->text));
  report.add("can", json::Value::array());
  return report;
}

}  // namespace pontra::modules
