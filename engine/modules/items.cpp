#include "engine/modules/items.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include "engine/modules/generic.hpp"
#include "engine/modules/processes.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

json::Value text_field(const std::vector<std::string_view>& fields, std::size_t i) {
  if (i >= fields.size()) return nullptr;
  const auto v = util::trim(fields[i]);
  if (v.empty() || v == "(none)") return nullptr;
  return json::Value(util::utf8_lossy(v));
}

// An optional "+" and then digits only, within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string text_key(const json::Value& item, std::string_view key) {
  const auto* v = item.find(key);
  const auto* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? util::to_lower(*s) : std::string();
}

double number_key(const json::Value& item, std::string_view key) {
  const auto* v = item.find(key);
  return v != nullptr ? v->as_f64().value_or(0.0) : 0.0;
}

// The IEEE total order as an integer order: negative values (NaN with the sign bit too) below positive ones,
// -0 below +0, positive NaN above +inf.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

int rank(const json::Value& item, std::string_view key, std::string_view first, std::string_view second) {
  const auto* v = item.find(key);
  const auto* s = v != nullptr ? v->if_string() : nullptr;
  if (s != nullptr && *s == first) return 0;
  if (s != nullptr && *s == second) return 1;
  return 2;
}

template <class Key>
void stable_sort_by(std::vector<json::Value>& items, Key key) {
  using K = decltype(key(items.front()));
  std::vector<std::pair<K, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key(items[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::Value> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

}  // namespace

std::optional<json::Value> program_item(std::string_view line, bool debian) {
  const auto fields = split_tabs(line);
  const auto name = util::trim(fields[0]);
  if (name.empty()) return std::nullopt;
  json::Value item = json::Value::object();
  item.add("id", json::Value(util::utf8_lossy(name)));
  item.add("name", json::Value(util::utf8_lossy(name)));
  item.add("version", text_field(fields, 1));
  json::Value size = nullptr;
  if (fields.size() > 2) {
    if (const auto n = unsigned_decimal(util::trim(fields[2]))) {
      if (!debian) {
        size = json::Value(*n);
      } else if (*n <= std::numeric_limits<std::uint64_t>::max() / 1024) {
        size = json::Value(*n * 1024);
      }
    }
  }
  item.add("size", std::move(size));
  item.add("publisher", text_field(fields, 3));
  item.add("installed", nullptr);
  item.add("scope", "machine");
  item.add("uninstall", "none");
  return item;
}

std::vector<json::Value> programs_parse(std::string_view text, bool debian) {
  std::vector<json::Value> items;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    if (auto item = program_item(line, debian)) items.push_back(std::move(*item));
  }
  sort_by_name(items);
  return items;
}

json::Value cpu_share(double usage, unsigned cpus) {
  const double share = usage / static_cast<double>(std::max(cpus, 1u));
  if (!std::isfinite(share)) return nullptr;
  return json::Value(std::round(std::clamp(share, 0.0, 100.0) * 10.0) / 10.0);
}

json::Value proc_item(const ProcEntry& entry, unsigned cpus, const ProcTable& table,
                      const std::optional<std::string>& own_lower) {
  const std::string name = util::utf8_lossy(entry.name);
  std::optional<std::string> path;
  if (entry.exe) path = util::utf8_lossy(*entry.exe);
  const bool is_protected =
      is_protected_process(entry.pid, name, path, own_lower) || is_own_webview_child(entry.pid, table, own_lower);
  json::Value item = json::Value::object();
  item.add("pid", json::Value(static_cast<std::int64_t>(entry.pid)));
  item.add("ppid", entry.ppid ? json::Value(static_cast<std::int64_t>(*entry.ppid)) : json::Value(nullptr));
  item.add("name", json::Value(name));
  item.add("cpu", cpu_share(entry.cpu, cpus));
  item.add("mem", json::Value(entry.mem));
  item.add("path", path ? json::Value(truncate_chars(*path, 200)) : json::Value(nullptr));
  item.add("started", json::Value(entry.started));
  item.add("protected", is_protected);
  return item;
}

void sort_processes(std::vector<json::Value>& items) {
  // Descending: the complemented total-order keys ascend.
  stable_sort_by(items, [](const json::Value& it) {
    return std::pair(~total_order_key(number_key(it, "cpu")), ~total_order_key(number_key(it, "mem")));
  });
}

void sort_by_name(std::vector<json::Value>& items) {
  stable_sort_by(items, [](const json::Value& it) { return text_key(it, "name"); });
}

void sort_findings(std::vector<json::Value>& items) {
  stable_sort_by(items, [](const json::Value& it) { return rank(it, "severity", "critical", "warning"); });
}

void sort_devices(std::vector<json::Value>& items) {
  stable_sort_by(items, [](const json::Value& it) {
    return std::tuple(rank(it, "state", "problem", "disabled"), text_key(it, "class"), text_key(it, "name"));
  });
}

void sort_services(std::vector<json::Value>& items) {
  stable_sort_by(items, [](const json::Value& it) {
    const auto* s = it.find("state");
    const bool running = s != nullptr && s->if_string() != nullptr && *s->if_string() == "running";
    return std::pair(running ? 0 : 1, text_key(it, "display"));
  });
}

}  // namespace pontra::modules
