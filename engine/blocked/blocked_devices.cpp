#include "engine/blocked/blocked_devices.hpp"

#include <algorithm>
#include <system_error>

#include "engine/log/log.hpp"
#include "engine/util/bad_copy.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::blocked {
namespace {

constexpr std::string_view kTarget = "krv_core::blocked";
// A file of 500 entries is far below this; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

Result<BlockedDevice> read_device(const json::Value& v) {
  BlockedDevice d;
  json::Record r(v, "BlockedDevice");
  r.field("from_id", d.from_id, json::required).field("name", d.name, json::required).field("alias", d.alias);
  r.field("acct", d.acct).field("since", d.since, json::required);
  return r.finish(std::move(d));
}

}  // namespace

Result<std::map<std::string, BlockedDevice, std::less<>>> parse_blocked_devices(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  const json::Array* list = doc->if_array();
  if (!list) return fail(json::invalid_type(*doc, "a sequence"));
  std::map<std::string, BlockedDevice, std::less<>> out;
  for (const json::Value& e : *list) {
    auto d = read_device(e);
    if (!d) return fail(std::move(d).error());
    std::string key = d->from_id;
    out.insert_or_assign(std::move(key), std::move(*d));
  }
  return out;
}

BlockedStore read_blocked_devices(const std::filesystem::path& path) {
  BlockedStore store;
  store.path = path;
  // A folder in its place holds no list: nothing to move aside, and the next save fails on it.
  std::error_code ec;
  const auto kind = std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::not_found || kind == std::filesystem::file_type::directory) return store;
  const std::optional<std::string> text = util::read_file_bounded(path, kMaxFileBytes);
  Result<std::map<std::string, BlockedDevice, std::less<>>> devices = fail("unreadable");
  if (text) devices = parse_blocked_devices(*text);
  if (!devices) {
    // The contents are not repeated: they are names typed by strangers. The file is moved aside before the empty
    // list can be saved over it, so the devices it names can still be blocked again by hand.
    auto moved = util::move_aside_bad_copy(path.parent_path(), path.filename().native(),
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    if (moved) {
      log::warn(kTarget, "zablokowane urzadzenia: plik nieczytelny - pusta lista, plik przeniesiony do {}",
                moved->string());
      store.unreadable = util::UnreadableFile{path, *moved};
    } else {
      log::warn(kTarget,
                "zablokowane urzadzenia: plik nieczytelny - pusta lista, plik {} zostaje nietkniety i nie bedzie "
                "nadpisany (nie dal sie przeniesc: {})",
                path.string(), moved.error().message);
      store.unreadable = util::UnreadableFile{path, std::nullopt};
    }
    return store;
  }
  store.devices = std::move(*devices);
  return store;
}

std::vector<BlockedDevice> blocked_devices_snapshot(const BlockedStore& store) {
  std::vector<BlockedDevice> out;
  out.reserve(store.devices.size());
  for (const auto& [id, d] : store.devices) out.push_back(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const BlockedDevice& a, const BlockedDevice& b) { return a.since > b.since; });
  return out;
}

std::string blocked_devices_json(const BlockedStore& store) {
  json::Writer w(json::Style::pretty);
  w.begin_array();
  for (const BlockedDevice& d : blocked_devices_snapshot(store)) {
    w.begin_object().member("from_id", d.from_id).member("name", d.name).member("alias", d.alias);
    w.member_if("acct", d.acct).member("since", d.since).end_object();
  }
  w.end_array();
  return std::move(w).take();
}

Result<void> save_blocked_devices(const BlockedStore& store) {
  if (!store.path) return {};
  if (store.unreadable && store.unreadable->left_in_place() && store.unreadable->path == *store.path) {
    log::warn(kTarget, "zapis zablokowanych urzadzen pominiety - nieczytelny plik {} zostaje nietkniety",
              store.path->string());
    return fail("unreadable file kept");
  }
  auto written = util::write_file_atomic(*store.path, blocked_devices_json(store));
  if (!written) log::warn(kTarget, "zapis zablokowanych urzadzen: {}", written.error().message);
  return written;
}

BlockedStore migrate_blocked_devices(BlockedStore new_list, BlockedStore old_list) {
  if (!old_list.path || (new_list.path && *new_list.path == *old_list.path)) return new_list;
  if (!old_list.devices.empty()) {
    for (auto& [id, d] : old_list.devices) new_list.devices.try_emplace(id, std::move(d));
    // The old file is the only other copy of its entries: keep it until the merged list is on disk.
    if (!save_blocked_devices(new_list)) return new_list;
    log::info(kTarget, "zablokowane urzadzenia przeniesione z {}", old_list.path->string());
  }
  std::error_code ignored;
  std::filesystem::remove(*old_list.path, ignored);
  return new_list;
}

bool add_blocked_device(BlockedStore& store, std::string from_id, std::string_view name,
                        std::optional<std::string> alias, std::optional<std::string> acct, std::uint64_t now) {
  if (from_id.empty()) {
    log::warn(kTarget, "blokada urzadzenia bez identyfikatora - pominieta");
    return false;
  }
  BlockedDevice d{from_id, std::string(util::utf8_prefix(name, kMaxNameChars)), std::move(alias), std::move(acct), now};
  store.devices.insert_or_assign(std::move(from_id), std::move(d));
  while (store.devices.size() > kMaxDevices) {
    // min_element keeps the first of equal minima, which is the first in from_id order.
    auto oldest = std::min_element(store.devices.begin(), store.devices.end(),
                                   [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    store.devices.erase(oldest);
  }
  (void)save_blocked_devices(store);
  return true;
}

bool remove_blocked_device(BlockedStore& store, std::string_view from_id) {
  auto it = store.devices.find(from_id);
  if (it == store.devices.end()) return false;
  store.devices.erase(it);
  (void)save_blocked_devices(store);
  return true;
}

}  // namespace pontra::blocked
