#pragma once

// Moving damaged and duplicate files into "Travok quarantine" inside the scanned folder and back, with the
// manifest that records every stored file, and the short summary of that folder every file-check reply carries.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/modules/module.hpp"
#include "engine/modules/travok/rec.hpp"

namespace pontra::modules::travok {

inline constexpr std::size_t kTextBudget = 200'000;
inline constexpr std::size_t kMaxActionFiles = 200;
inline constexpr std::size_t kManifestMaxBytes = 16 * 1024 * 1024;

// `rel` appended to `base` component by component; nothing for an empty text, an empty, ".", ".." or NUL-holding
// component (so also an absolute path), or when a component that exists is a symbolic link.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);
// Whether the first component of `rel` is the quarantine folder's name, ASCII case ignored.
bool is_quarantine_dir(std::string_view rel);

// The manifest's records; empty when it is missing, unreadable or does not parse.
std::vector<Rec> quarantine_manifest_read(const std::filesystem::path& qdir);
// Replaces the manifest with `records` (pretty JSON, two-space indent), each sealed with this installation's key
// under "mac": give it only records this module made. The old manifest stays when this fails or there is no key.
Result<void> quarantine_manifest_write(const std::filesystem::path& qdir, const std::vector<Rec>& records);

// Test seam: the fault every manifest write is given (see util::AtomicWriteOptions::fault); empty for none.
void set_manifest_write_fault(std::function<int(std::string_view step)> fault);

// The summary of the quarantine folder of `root` for a scan report: {"count", "dir", "items"}, items only when
// `names`; nothing when there is no folder or no record. Items are taken from `budget`.
std::optional<json::Value> quarantine_summary(const std::filesystem::path& root, bool names, std::size_t& budget);

// The "quarantine" and "restore" actions of the file-check module. A restore takes only records sealed with this
// installation's key ("unsealed" otherwise) and puts no file where the file manager refuses one ("protected",
// "autostart").
Report travok_actions(const json::Value& args, const ModuleCtx& ctx);

}  // namespace pontra::modules::travok
