#include "engine/modules/symptom/diagnosis.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "engine/modules/items.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules::symptom {
namespace {

constexpr std::size_t kDescriptionChars = 500;

const std::string* text_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m != nullptr ? m->if_string() : nullptr;
}

bool text_is(const json::Value& v, std::string_view key, std::string_view want) {
  const auto* s = text_at(v, key);
  return s != nullptr && *s == want;
}

const std::string* var_text(const json::Value& finding, std::string_view key) {
  const auto* vars = finding.find("vars");
  return vars != nullptr ? text_at(*vars, key) : nullptr;
}

// Only the boolean false counts as "not the primary disk".
bool not_primary(const json::Value& finding) {
  const auto* p = finding.find("primary");
  return p != nullptr && p->is_bool() && !p->raw_bool();
}

struct Vote {
  std::string cause;
  int weight = 0;
};

std::string_view stop_code_cause(const json::Value& finding, std::string_view disk_cause) {
  const auto* name = var_text(finding, "name");
  if (name == nullptr) return "system_crash";
  if (*name == "MEMORY_MANAGEMENT") return "ram_fault";
  if (*name == "CLOCK_WATCHDOG_TIMEOUT" || *name == "WHEA_UNCORRECTABLE_ERROR") return "hardware_fault";
  if (*name == "KERNEL_DATA_INPAGE_ERROR" || *name == "KERNEL_STACK_INPAGE_ERROR" ||
      *name == "UNEXPECTED_STORE_EXCEPTION")
    return disk_cause;
  return "system_crash";
}

std::optional<Vote> vote_of(const json::Value& finding, std::string_view disk_cause) {
  if (!finding.is_object()) return std::nullopt;
  const auto* id = text_at(finding, "id");
  if (id == nullptr) return std::nullopt;
  const bool critical = text_is(finding, "severity", "critical");
  const bool info = text_is(finding, "severity", "info");
  static const std::map<std::string_view, std::pair<std::string_view, int>, std::less<>> kFixed = {
      {"cpu_busy", {"cpu_hog", 6}},
      {"memory_full", {"too_little_ram", 6}},
      {"swap_heavy", {"too_little_ram", 4}},
      {"uptime_long", {"needs_restart", 2}},
      {"panic", {"system_crash", 7}},
      {"hw_errors", {"hardware_fault", 7}},
      {"memory_bad", {"ram_fault", 8}},
      {"space_low", {"disk_full", 6}},
      {"disk_hot", {"overheating", 3}},
      {"temp_high", {"overheating", 8}},
      {"throttled", {"overheating", 5}},
      {"sudden_off", {"power_loss", 5}},
      {"app_crashes", {"app_unstable", 3}},
      {"slow_boot", {"too_many_startup", 3}},
      {"startup_many", {"too_many_startup", 4}},
      {"services_failing", {"service_failure", 4}},
      {"no_link", {"net_no_link", 9}},
      {"no_gateway", {"net_no_link", 9}},
      {"gateway_down", {"net_router", 9}},
      {"dns_bad", {"net_dns", 9}},
      {"net_errors", {"net_dns", 3}},
      {"no_internet", {"net_provider", 8}},
      {"net_slow", {"net_slow", 5}},
      {"audio_service_off", {"audio_service", 9}},
      {"audio_device_error", {"audio_driver", 9}},
      {"no_audio_device", {"audio_no_device", 8}},
      {"no_output", {"audio_no_device", 8}},
      {"audio_disabled", {"audio_disabled", 9}},
  };
  std::string_view cause;
  int base = 0;
  if (auto it = kFixed.find(*id); it != kFixed.end()) {
    std::tie(cause, base) = it->second;
  } else if (*id == "bsod") {
    cause = stop_code_cause(finding, disk_cause);
    base = 7;
  } else if (*id == "disk_critical") {
    cause = "disk_failing";
    base = not_primary(finding) ? 6 : 8;
  } else if (*id == "disk_warning") {
    cause = "disk_failing";
    base = not_primary(finding) ? 3 : 5;
  } else if (*id == "disk_errors") {
    cause = disk_cause;
    base = disk_cause == "disk_failing" ? 5 : 4;
  } else if (*id == "muted" || *id == "volume_zero") {
    if (info) return std::nullopt;
    cause = "audio_muted";
    base = 10;
  } else {
    return std::nullopt;
  }
  return Vote{std::string(cause), base + (critical ? 3 : 0)};
}

std::string_view key_check(std::string_view symptom) {
  static const std::map<std::string_view, std::string_view, std::less<>> kKeys = {
      {"slow", "load"},      {"boot", "startup"},  {"heat", "heat"},       {"sound", "audio"},
      {"freeze", "crashes"}, {"storage", "space"}, {"internet", "network"}};
  const auto it = kKeys.find(symptom);
  return it == kKeys.end() ? std::string_view() : it->second;
}

std::string_view confidence(int score) {
  if (score >= 9) return "high";
  if (score >= 5) return "medium";
  return "low";
}

std::string disk_cause_of(const std::vector<json::Value>& findings, const std::vector<json::Value>& checks) {
  const auto devices = disk_error_devices(findings);
  for (const auto& f : findings) {
    if (!text_is(f, "id", "disk_critical") && !text_is(f, "id", "disk_warning")) continue;
    if (!not_primary(f)) return "disk_failing";
    const auto* model = var_text(f, "model");
    if (model != nullptr && std::find(devices.begin(), devices.end(), *model) != devices.end()) return "disk_failing";
  }
  for (const auto& c : checks) {
    if (!text_is(c, "id", "disk")) continue;
    const auto* status = text_at(c, "status");
    if (status != nullptr && (*status == "ok" || *status == "warning" || *status == "critical")) return "disk_link";
    return "disk_suspect";
  }
  return "disk_suspect";
}

void add_next(std::vector<std::string>& next, std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (std::find(next.begin(), next.end(), id) == next.end()) next.emplace_back(id);
  }
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push(json::Value(t));
  return out;
}

}  // namespace

std::string check_status(const std::vector<json::Value>& findings) {
  bool warning = false;
  for (const auto& f : findings) {
    if (text_is(f, "severity", "critical")) return "critical";
    if (text_is(f, "severity", "warning")) warning = true;
  }
  return warning ? "warning" : "ok";
}

std::vector<std::string> disk_error_devices(const std::vector<json::Value>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    if (!text_is(f, "id", "disk_errors")) continue;
    const auto* device = var_text(f, "device");
    if (device != nullptr && !device->empty()) out.push_back(*device);
  }
  return out;
}

std::string clean_description(std::string_view text) {
  const std::string valid = util::utf8_lossy(text);
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < valid.size() && chars < kDescriptionChars;) {
    const std::size_t start = pos;
    const char32_t c = util::utf8_next(valid, pos);
    if (c == U'\n' || (c >= 0x20 && c <= 0x7E) || c >= 0xA0) {
      kept.append(valid, start, pos - start);
      ++chars;
    }
  }
  return std::string(util::trim(kept));
}

json::Value symptom_diagnose(std::string_view symptom, std::string_view description, std::uint64_t days,
                             std::vector<json::Value> checks, std::vector<json::Value> findings) {
  const std::string disk_cause = disk_cause_of(findings, checks);

  if (disk_cause != "disk_failing") {
    std::vector<std::string> eased;
    for (auto& f : findings) {
      if (!text_is(f, "id", "disk_errors") || !text_is(f, "severity", "critical")) continue;
      *f.find("severity") = json::Value("warning");
      if (const auto* check = text_at(f, "check")) eased.push_back(*check);
    }
    for (auto& c : checks) {
      const auto* id = text_at(c, "id");
      if (id == nullptr || std::find(eased.begin(), eased.end(), *id) == eased.end()) continue;
      std::vector<json::Value> own;
      for (const auto& f : findings) {
        if (text_is(f, "check", *id)) own.push_back(f);
      }
      const std::string status = check_status(own);
      if (auto* s = c.find("status")) {
        *s = json::Value(status);
      } else {
        c.add("status", status);
      }
    }
  }

  sort_findings(findings);

  std::map<std::string, int> scores;
  for (const auto& f : findings) {
    if (auto v = vote_of(f, disk_cause)) scores[v->cause] += v->weight;
  }
  std::vector<std::pair<std::string, int>> ranked(scores.begin(), scores.end());
  // The map is ordered by id, so a stable sort by score keeps equal scores in id order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!ranked.empty()) {
    const int best = ranked.front().second;
    std::erase_if(ranked, [best](const auto& c) { return c.second * 2 < best; });
    if (ranked.size() > 3) ranked.resize(3);
  }

  std::vector<std::string> unchecked;
  bool completed = false;
  for (const auto& c : checks) {
    const auto* status = text_at(c, "status");
    if (status != nullptr && *status == "unknown") {
      if (const auto* id = text_at(c, "id")) unchecked.push_back(*id);
      continue;
    }
    if (status == nullptr || *status != "unsupported") completed = true;
  }
  const std::string_view key = key_check(symptom);
  const bool inconclusive = !completed || std::any_of(unchecked.begin(), unchecked.end(), [&](const auto& n) {
    return n == "disk" || (!key.empty() && n == key);
  });

  std::string verdict = check_status(findings);
  if (verdict == "ok" && inconclusive) verdict = "unknown";

  json::Value causes = json::Value::array();
  for (const auto& [id, score] : ranked) {
    json::Value c = json::Value::object();
    c.add("confidence", confidence(score));
    c.add("id", id);
    causes.push(std::move(c));
  }
  if (ranked.empty()) {
    json::Value c = json::Value::object();
    c.add("confidence", "low");
    c.add("id", verdict == "unknown" ? "incomplete" : "none_found");
    causes.push(std::move(c));
  }

  std::vector<std::string> next;
  for (const auto& name : unchecked) {
    if (name == "disk") add_next(next, {"quellin"});
    if (name == "space") add_next(next, {"space"});
    if (name == "crashes") add_next(next, {"fenwax"});
  }
  if (std::any_of(findings.begin(), findings.end(), [](const auto& f) { return text_is(f, "id", "disk_unchecked"); }))
    add_next(next, {"quellin"});
  for (const auto& [id, score] : ranked) {
    if (id == "disk_failing") add_next(next, {"quellin", "zerlot"});
    if (id == "disk_link" || id == "disk_suspect" || id == "overheating") add_next(next, {"quellin"});
    if (id == "disk_full") add_next(next, {"space"});
    if (id == "hardware_fault") add_next(next, {"fenwax", "quellin"});
    if (id == "ram_fault" || id == "system_crash" || id == "app_unstable") add_next(next, {"fenwax"});
    if (id == "power_loss") add_next(next, {"fenwax", "battery"});
  }
  if (symptom == "slow" || symptom == "boot" || symptom == "freeze") add_next(next, {"quellin", "fenwax"});
  if (symptom == "heat") add_next(next, {"quellin"});
  if (symptom == "storage") add_next(next, {"quellin", "space"});

  json::Value report = json::Value::object();
  report.add("causes", std::move(causes));
  report.add("checks", json::Value(json::Array(std::move(checks))));
  report.add("days", days);
  report.add("description", clean_description(description));
  report.add("findings", json::Value(json::Array(std::move(findings))));
  report.add("next", text_array(next));
  report.add("symptom", std::string(symptom));
  report.add("unchecked", text_array(unchecked));
  report.add("verdict", verdict);
  return report;
}

}  // namespace pontra::modules::symptom
