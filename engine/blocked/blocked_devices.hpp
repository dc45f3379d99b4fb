#pragma once

// The viewer devices the person at the computer has blocked, and their file `blocked-devices.json`: a JSON array
// of objects, newest `since` first, pretty-printed. The host service owns the one store of the process and calls
// these functions from its own task only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/bad_copy.hpp"
#include "engine/util/result.hpp"

namespace pontra::blocked {

inline constexpr std::string_view kFileName = "blocked-devices.json";
// The list never holds more entries than this after a change.
inline constexpr std::size_t kMaxDevices = 500;
// Characters of a viewer's name kept when it is blocked.
inline constexpr std::size_t kMaxNameChars = 64;

struct BlockedDevice {
  std::string from_id;
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::string> acct;  // the viewer's account reference recorded when blocking
  std::uint64_t since = 0;          // Unix seconds
  bool operator==(const BlockedDevice&) const = default;
};

struct BlockedStore {
  std::optional<std::filesystem::path> path;                  // without one nothing is saved
  std::map<std::string, BlockedDevice, std::less<>> devices;  // keyed by from_id, in byte order
  // Set when the file at `path` could not be read; while it is left in place, nothing is saved over it.
  std::optional<util::UnreadableFile> unreadable;
};

// Reads the file's text strictly: a missing required key, a key given twice, a wrong type or anything but an
// array of objects fails the whole text. Of two objects with the same `from_id` the later wins.
Result<std::map<std::string, BlockedDevice, std::less<>>> parse_blocked_devices(std::string_view text);

// The list at `path`, keeping the path; a missing or unreadable file gives an empty list. An unreadable file is
// moved aside first (`unreadable` says where to, with a warning naming it); when that fails it stays untouched and
// the list is never saved over it.
BlockedStore read_blocked_devices(const std::filesystem::path& path);

// Copies of every entry, newest `since` first; equal `since` keep `from_id` order.
std::vector<BlockedDevice> blocked_devices_snapshot(const BlockedStore& store);

// The file's text for the list.
std::string blocked_devices_json(const BlockedStore& store);

// Writes the list to its path (nothing without one). A failure is logged, and also returned for callers that
// must know; the previous file then stays as it was. An unreadable file left in place is never written over: that
// save fails.
Result<void> save_blocked_devices(const BlockedStore& store);

// Takes over the list held so far (`old_list`) into the list read from the state folder (`new_list`). Nothing
// happens when the old list has no path or both name the same file. Otherwise the old entries the new list lacks
// are added, the merged list is saved, and only then the old file is removed; when that save fails the old file
// stays, so its entries are not lost and the next start migrates them again. An empty old list just has its
// file removed.
BlockedStore migrate_blocked_devices(BlockedStore new_list, BlockedStore old_list);

// Blocks a device: replaces an entry of the same `from_id`, keeps at most 64 characters of the name, drops the
// oldest entries (first in `from_id` order among equal `since`) above 500, and saves. An empty `from_id` names no
// device: it is refused, the list stays as it was, and the answer is false.
bool add_blocked_device(BlockedStore& store, std::string from_id, std::string_view name,
                        std::optional<std::string> alias, std::optional<std::string> acct, std::uint64_t now);

// Unblocks a device and saves when it was listed; returns whether it was.
bool remove_blocked_device(BlockedStore& store, std::string_view from_id);

inline bool is_blocked(const BlockedStore& store, std::string_view from_id) {
  return store.devices.find(from_id) != store.devices.end();
}

}  // namespace pontra::blocked
