#include "engine/transfer/place.hpp"

#include <unistd.h>

#include <set>
#include <system_error>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/transfer/copy_into.hpp"
#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/records.hpp"
#include "engine/transfer/rel_path.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

namespace {

// The planned path of every item and of everything staged below it, checked before anything moves.
Result<void> planned_targets_check(const FmContext& ctx, const std::vector<fs::path>& items, const fs::path& folder) {
  std::error_code ec;
  auto dest = fs::weakly_canonical(folder, ec);
  if (ec) dest = folder;
  auto refused = [&](const fs::path& p) -> std::optional<std::string> {
    if (fm_is_protected(ctx, p)) return "protected";
    if (fm_is_startup_location(p)) return "autostart";
    return std::nullopt;
  };
  if (auto code = refused(dest)) return fail(*code);
  for (const auto& item : items) {
    const auto target = dest / item.filename();
    if (auto code = refused(target)) return fail(*code);
    if (!fs::is_directory(fs::symlink_status(item, ec))) continue;
    auto walked = fm_walk(ctx, item, {}, 0, [&](const fs::path& rel) -> Result<void> {
      if (auto code = refused(target / rel)) return fail(*code);
      return {};
    });
    if (!walked) return walked;
  }
  return {};
}

// Puts the items on the host clipboard and remembers its file list, so that the watcher does not offer them back.
bool clipboard_place(ClipShared& clip, const std::vector<fs::path>& items) {
  if (!clip.platform->set_clipboard_files(items)) return false;
  auto now = clip.platform->clipboard_files();
  clip.last_files.set(std::move(now));
  return true;
}

json::Value placed_record(std::uint32_t id, std::string_view dest) {
  json::Object rec;
  rec.emplace_back("dest", json::Value(std::string(dest)));
  rec.emplace_back("dir", json::Value(std::string("to_host")));
  rec.emplace_back("id", json::Value(id));
  rec.emplace_back("state", json::Value(std::string("placed")));
  return json::Value(std::move(rec));
}

}  // namespace

std::vector<fs::path> top_level_items(const std::vector<session::FileEntry>& entries, const fs::path& folder) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    auto rel = rel_path_check(e.path);
    if (!rel) continue;
    auto first = rel->begin()->string();
    if (seen.insert(first).second) out.push_back(folder / first);
  }
  return out;
}

Result<std::vector<fs::path>> offer_copy_into_dest(const FmContext& ctx, const std::vector<fs::path>& items,
                                                   const fs::path& folder, const fs::path& staging) {
  if (auto checked = planned_targets_check(ctx, items, folder); !checked) return fail(checked.error());
  auto moved = unique_copy_into(items, folder, ctx.fault);
  if (!moved) return fail(fm_io_error_code(moved.error()));
  remove_tree_nofollow(staging);
  // The file manager's staging root goes with its last upload; one another upload still uses is not empty and stays.
  const auto root = staging.parent_path();
  const std::string root_name = root.filename().native();
  if (root_name == kFmStagingName || fm_is_staging_fallback_name(root_name)) ::rmdir(root.c_str());
  return moved;
}

rt::Awaitable<void> clip_offer_finish(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                      IncomingOffer offer) {
  auto items = top_level_items(offer.items, offer.staging);
  std::string dir = "to_host";
  if (offer.dest) {
    auto copy = [ctx = env.fm, items, folder = offer.dest->folder, staging = offer.staging] {
      return offer_copy_into_dest(ctx, items, folder, staging);
    };
    auto job = rt::spawn_blocking(*env.pool, std::move(copy));
    auto placed = co_await std::move(job);
    const std::string& name = offer.dest->name;
    if (placed) {
      log::info(kClipLogTarget, "schowek: oferta {} gotowa - {} pozycji w folderze {}", id, placed->size(), name);
      transfer_event_emit(*clip, id, "to_host", "files", {}, offer.total, offer.total, "saved_" + name);
      clip_record_push(*clip, PendingRecord{clip_wall_ms(*clip), placed_record(id, name)});
      std::string state = "done";
      co_await clip_offer_items(*clip, id, std::move(dir), std::move(state), std::move(offer.items), offer.total,
                                offer.total);
      co_return;
    }
    log::warn(kClipLogTarget, "schowek: oferta {} - nie udalo sie zapisac w folderze {}: {}; pliki w schowku", id, name,
              placed.error().message);
    std::erase_if(items, [](const fs::path& p) {
      std::error_code ec;
      return !fs::exists(fs::symlink_status(p, ec));
    });
    auto fallback = [clip, items] { return clipboard_place(*clip, items); };
    auto set_job = rt::spawn_blocking(*env.pool, std::move(fallback));
    const bool on_clipboard = co_await std::move(set_job);
    session::HostMsg cancel(session::host_msg::FilesCancel{id, on_clipboard ? "dest_clipboard" : "write_error"});
    co_await clip_send_status(*clip, std::move(cancel));
    std::string state = "error";
    co_await clip_offer_items(*clip, id, std::move(dir), std::move(state), std::move(offer.items), offer.received,
                              offer.total);
    co_return;
  }
  auto place = [clip, items] { return clipboard_place(*clip, items); };
  auto set_job = rt::spawn_blocking(*env.pool, std::move(place));
  const bool on_clipboard = co_await std::move(set_job);
  if (!on_clipboard) {
    // The files stay in staging; the viewer hears that the host could not take them.
    session::HostMsg cancel(session::host_msg::FilesCancel{id, "write_error"});
    co_await clip_send_status(*clip, std::move(cancel));
    std::string state = "error";
    co_await clip_offer_items(*clip, id, std::move(dir), std::move(state), std::move(offer.items), offer.received,
                              offer.total);
    co_return;
  }
  log::info(kClipLogTarget, "schowek: oferta {} gotowa - {} pozycji w schowku", id, items.size());
  clip_record_push(*clip, PendingRecord{clip_wall_ms(*clip), placed_record(id, "clipboard")});
  std::string state = "done";
  co_await clip_offer_items(*clip, id, std::move(dir), std::move(state), std::move(offer.items), offer.total,
                            offer.total);
}

}  // namespace pontra::transfer
