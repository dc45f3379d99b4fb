#include "engine/modules/services.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "engine/modules/items.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

// Names another platform's service manager must keep; compared lower-cased.
constexpr std::array<std::string_view, 26> kProtected = {"lsm",
                                                         "bfe",
                                                         "rpcss",
                                                         "samss",
                                                         "power",
                                                         "gpsvc",
                                                         "sense",
                                                         "wscsvc",
                                                         "mpssvc",
                                                         "usosvc",
                                                         "winmgmt",
                                                         "profsvc",
                                                         "plugplay",
                                                         "eventlog",
                                                         "schedule",
                                                         "wdnissvc",
                                                         "wuauserv",
                                                         "windefend",
                                                         "mdcoresvc",
                                                         "dcomlaunch",
                                                         "dunmarremote",
                                                         "rpceptmapper",
                                                         "waasmedicsvc",
                                                         "systemeventsbroker",
                                                         "brokerinfrastructure",
                                                         "securityhealthservice"};

constexpr std::string_view kServiceSuffix = ".service";
constexpr std::string_view kStatusGlyph = "\u25CF";

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    text = util::trim_start(text);
    if (text.empty()) return out;
    std::size_t pos = 0;
    std::size_t end = text.size();
    while (pos < text.size()) {
      std::size_t next = pos;
      if (util::is_unicode_space(util::utf8_next(text, next))) {
        end = pos;
        break;
      }
      pos = next;
    }
    out.push_back(text.substr(0, end));
    text = text.substr(end);
  }
}

std::string_view drop_markers(std::string_view line) {
  for (;;) {
    if (line.starts_with(' ') || line.starts_with('*')) {
      line.remove_prefix(1);
    } else if (line.starts_with(kStatusGlyph)) {
      line.remove_prefix(kStatusGlyph.size());
    } else {
      return line;
    }
  }
}

std::string_view state_of(std::string_view active, std::string_view sub) {
  if (active == "active") return sub == "running" ? "running" : "active";
  if (active == "failed") return "failed";
  if (active == "reloading" || active == "activating") return "starting";
  if (active == "deactivating") return "stopping";
  return "stopped";
}

std::string_view start_of(const UnitFileMap& unit_files, std::string_view unit) {
  const auto it = unit_files.find(unit);
  if (it == unit_files.end()) return "unknown";
  const std::string& s = it->second;
  if (s == "enabled" || s == "enabled-runtime") return "auto";
  if (s == "disabled") return "manual";
  if (s == "masked" || s == "masked-runtime") return "disabled";
  if (s == "static" || s == "alias" || s == "indirect" || s == "generated") return "system";
  return "unknown";
}

bool name_char_ok(char c) {
  return util::is_ascii_alnum(c) || std::string_view(" _.-@$#+{}").find(c) != std::string_view::npos;
}

Unexpected<Error> service_error(std::string_view c) { return fail(std::string(c)); }

}  // namespace

bool is_protected_service(std::string_view name) {
  const std::string lower = util::to_lower(name);
  return std::find(kProtected.begin(), kProtected.end(), lower) != kProtected.end();
}

std::optional<json::Value> systemctl_unit_line(std::string_view line, const UnitFileMap& unit_files) {
  const auto f = fields(drop_markers(line));
  if (f.size() < 4) return std::nullopt;
  const std::string_view unit = f[0];
  if (!unit.ends_with(kServiceSuffix) || f[1] == "not-found") return std::nullopt;
  std::string description;
  for (std::size_t i = 4; i < f.size(); ++i) {
    if (!description.empty()) description += ' ';
    description += f[i];
  }
  std::string name(unit.substr(0, unit.size() - kServiceSuffix.size()));
  json::Value item = json::Value::object();
  item.add("name", name);
  item.add("display", description.empty() ? std::move(name) : std::move(description));
  item.add("state", state_of(f[2], f[3]));
  item.add("start", start_of(unit_files, unit));
  item.add("pid", nullptr);
  item.add("protected", true);
  return item;
}

Report services_list(const ModuleCtx& ctx, const RunnerLimits& limits) {
  auto units = run_command_output(
      "systemctl", {"list-units", "--type=service", "--all", "--no-pager", "--no-legend", "--plain"}, ctx, limits);
  if (!units) return fail(units.error());
  auto files =
      run_command_output("systemctl", {"list-unit-files", "--type=service", "--no-pager", "--no-legend"}, ctx, limits);
  if (util::is_blank(*units)) return service_error(platform::kUnsupported);
  UnitFileMap unit_files;
  std::vector<json::Value> items;
  auto each_line = [](std::string_view text, auto&& fn) {
    while (!text.empty()) {
      const auto lf = text.find('\n');
      fn(text.substr(0, lf));
      text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
  };
  if (files) {
    each_line(*files, [&](std::string_view line) {
      const auto f = fields(line);
      if (f.size() >= 2) unit_files.emplace(std::string(f[0]), std::string(f[1]));
    });
  }
  each_line(*units, [&](std::string_view line) {
    if (auto item = systemctl_unit_line(line, unit_files)) items.push_back(std::move(*item));
  });
  sort_services(items);
  json::Value r = json::Value::object();
  r.add("verdict", "ok");
  r.add("items", json::Value(json::Array(std::move(items))));
  r.add("can", json::Value::array());
  r.add("source", "systemd");
  return r;
}

Result<ServiceAction> service_action(const std::string& action, const json::Value& args) {
  const auto* n = args.find("name");
  const std::string* name = n != nullptr ? n->if_string() : nullptr;
  if (name == nullptr || name->empty() || name->size() > 256 || !std::all_of(name->begin(), name->end(), name_char_ok))
    return service_error("bad_args");
  const bool guarded = is_protected_service(*name);
  if (action == "start") return ServiceAction{*name, std::nullopt};
  if (action == "stop" || action == "restart") {
    if (guarded) return service_error("protected");
    return ServiceAction{*name, std::nullopt};
  }
  if (action == "startup") {
    const auto* s = args.find("startup");
    const std::string* mode = s != nullptr ? s->if_string() : nullptr;
    if (mode == nullptr) return service_error("bad_args");
    if (*mode == "auto") return ServiceAction{*name, "Automatic"};
    if (*mode == "manual" || *mode == "disabled") {
      if (guarded) return service_error("protected");
      return ServiceAction{*name, *mode == "manual" ? "Manual" : "Disabled"};
    }
  }
  return service_error("bad_args");
}

}  // namespace pontra::modules
