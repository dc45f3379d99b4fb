#include "engine/modules/devices.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/modules/generic.hpp"
#include "engine/modules/items.hpp"
#include "engine/util/text.hpp"

namespace pontra::modules {
namespace {

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kMaxIdBytes = 400;

json::Value text_or(std::optional<std::string> v, json::Value otherwise) {
  return v ? json::Value(std::move(*v)) : std::move(otherwise);
}

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 32 && c <= 126; });
}

Unexpected<Error> device_error(std::string_view c) { return fail(std::string(c)); }

}  // namespace

std::optional<std::string> record_field(std::string_view record, std::string_view field) {
  while (!record.empty()) {
    const auto lf = record.find('\n');
    std::string_view line = record.substr(0, lf);
    record = lf == std::string_view::npos ? std::string_view() : record.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      const std::string_view value = util::trim(line.substr(field.size() + 1));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<json::Value> lspci_record(std::string_view record) {
  auto slot = record_field(record, "Slot");
  if (!slot) return std::nullopt;
  json::Value item = json::Value::object();
  item.add("id", "pci:" + *slot);
  item.add("name", text_or(record_field(record, "Device"), json::Value(*slot)));
  item.add("class", record_field(record, "Class").value_or(""));
  item.add("maker", text_or(record_field(record, "Vendor"), nullptr));
  item.add("driver", text_or(record_field(record, "Driver"), nullptr));
  item.add("problem", nullptr);
  item.add("state", "ok");
  item.add("protected", true);
  item.add("rollback", false);
  return item;
}

std::optional<json::Value> lsusb_line(std::string_view line) {
  constexpr std::string_view kMark = ": ID ";
  const auto at = line.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = util::trim(line.substr(0, at));
  const std::string_view rest = line.substr(at + kMark.size());
  const auto blank = rest.find(' ');
  const std::string_view pair = rest.substr(0, blank);
  const std::string_view description = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  json::Value item = json::Value::object();
  item.add("id", "usb:" + std::string(before) + ":" + std::string(pair));
  item.add("name", util::is_blank(description) ? std::string(pair) : truncate_chars(description, kNameChars));
  item.add("class", "USB");
  item.add("maker", nullptr);
  item.add("problem", nullptr);
  item.add("state", "ok");
  item.add("protected", true);
  item.add("rollback", false);
  return item;
}

Report devices_list(const ModuleCtx& ctx, const RunnerLimits& limits) {
  auto pci = run_command_output("lspci", {"-vmmk"}, ctx, limits);
  auto usb = run_command_output("lsusb", {}, ctx, limits);
  if (!pci && !usb) return device_error(platform::kUnsupported);
  std::vector<json::Value> items;
  if (pci) {
    std::string_view text = *pci;
    while (!text.empty()) {
      const auto gap = text.find("\n\n");
      if (auto item = lspci_record(text.substr(0, gap))) items.push_back(std::move(*item));
      text = gap == std::string_view::npos ? std::string_view() : text.substr(gap + 2);
    }
  }
  if (usb) {
    std::string_view text = *usb;
    while (!text.empty()) {
      const auto lf = text.find('\n');
      if (auto item = lsusb_line(text.substr(0, lf))) items.push_back(std::move(*item));
      text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
  }
  sort_devices(items);
  json::Value r = json::Value::object();
  r.add("verdict", "ok");
  r.add("items", json::Value(json::Array(std::move(items))));
  r.add("problems", 0u);
  r.add("can", json::Value::array());
  r.add("source", "lspci");
  return r;
}

Report device_action(const std::string& action, const json::Value& args, const ModuleCtx&) {
  if (action == "dev_manager" || action == "dev_rescan") return device_error(platform::kUnsupported);
  if (action != "dev_disable" && action != "dev_enable" && action != "dev_rollback") return device_error("bad_args");
  const auto* id = args.find("id");
  const auto* name = args.find("name");
  const std::string* id_text = id != nullptr ? id->if_string() : nullptr;
  const std::string* name_text = name != nullptr ? name->if_string() : nullptr;
  if (id_text == nullptr || id_text->empty() || id_text->size() > kMaxIdBytes || !printable_ascii(*id_text) ||
      name_text == nullptr || name_text->empty())
    return device_error("bad_args");
  return device_error(platform::kUnsupported);
}

}  // namespace pontra::modules
