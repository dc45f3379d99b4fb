#include "engine/transfer/records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/transfer/fm_upload.hpp"
#include "engine/transfer/rel_path.hpp"
#include "engine/util/dir_entries.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

json::Value transfer_record(std::uint32_t id, std::string_view dir, std::string_view state,
                            const std::vector<std::pair<std::string, std::uint64_t>>& files, std::uint64_t done,
                            std::uint64_t total) {
  json::Array list;
  for (const auto& [path, size] : files) list.push_back(json::Value(json::Array{json::Value(path), json::Value(size)}));
  // Keys in byte order.
  json::Object rec;
  rec.emplace_back("dir", json::Value(std::string(dir)));
  rec.emplace_back("done", json::Value(done));
  rec.emplace_back("files", json::Value(std::move(list)));
  rec.emplace_back("id", json::Value(id));
  rec.emplace_back("state", json::Value(std::string(state)));
  rec.emplace_back("total", json::Value(total));
  return json::Value(std::move(rec));
}

rt::Awaitable<void> clip_send_status(ClipShared& clip, session::HostMsg msg) {
  auto channel = clip.control.copy();
  if (!channel) co_return;
  std::string text = session::host_msg_json(msg);
  (void)co_await channel->send_text(std::move(text));
}

rt::Awaitable<void> clip_offer_items(ClipShared& clip, std::uint32_t id, std::string dir, std::string state,
                                     std::vector<session::FileEntry> files, std::uint64_t done, std::uint64_t total) {
  std::vector<std::pair<std::string, std::uint64_t>> list;
  if (state == "start") list = transfer_file_list(files);
  if (state != "progress") {
    clip_record_push(clip, PendingRecord{clip_wall_ms(clip), transfer_record(id, dir, state, list, done, total)});
  }
  transfer_event_emit(clip, id, dir, "files", list, done, total, state);
  session::host_msg::Xfer x;
  x.id = id;
  x.dir = dir;
  for (auto& [path, size] : list) x.files.push_back(session::host_msg::XferFile{std::move(path), size});
  x.total = total;
  x.done = done;
  x.state = std::move(state);
  session::HostMsg msg(std::move(x));
  co_await clip_send_status(clip, std::move(msg));
}

namespace {

// Empties the open folder `dfd`, every step relative to a folder descriptor opened without following links.
void remove_entries(int dfd) {
  const int listing = ::dup(dfd);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  const auto entries = util::collect_dir_entries(d);
  ::closedir(d);
  for (const auto& entry : entries) {
    const std::string& name = entry.name;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        remove_entries(child);
        ::close(child);
      }
      ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dfd, name.c_str(), 0);
    }
  }
}

}  // namespace

void remove_tree_nofollow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());  // a link is removed itself, never its target
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(path.c_str());  // swapped for a link since the check
    return;
  }
  remove_entries(fd);
  ::close(fd);
  ::rmdir(path.c_str());
}

namespace {

// Steps 2 to 4 of a cancel, after the file manager.
rt::Awaitable<void> clip_cancel_rest(ClipShared& clip, std::uint32_t id) {
  clip.offers.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) it->second.cancel->exchange(true);
  });
  auto offer = clip.incoming.with([&](auto& m) -> std::optional<IncomingOffer> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    auto o = std::move(it->second);
    m.erase(it);
    return o;
  });
  if (!offer) co_return;
  if (!offer->staging.empty()) remove_tree_nofollow(offer->staging);
  std::string dir = "to_host";
  std::string state = "cancelled";
  co_await clip_offer_items(clip, id, std::move(dir), std::move(state), std::move(offer->items), offer->received,
                            offer->total);
}

}  // namespace

rt::Awaitable<void> clip_transfer_cancel(ClipShared& clip, std::uint32_t id, std::optional<std::string> reason) {
  // A file-manager transfer is only that.
  const bool held = co_await fm_transfer_cancel(clip, id, std::move(reason));
  if (held) co_return;
  co_await clip_cancel_rest(clip, id);
}

rt::Awaitable<void> clip_offer_abort(ClipShared& clip, std::uint32_t id, std::string reason) {
  std::optional<std::string> code = reason;
  const bool held = co_await fm_transfer_cancel(clip, id, std::move(code));
  if (held) co_return;
  co_await clip_cancel_rest(clip, id);
  session::HostMsg msg(session::host_msg::FilesCancel{id, std::move(reason)});
  co_await clip_send_status(clip, std::move(msg));
}

std::vector<std::uint64_t> download_resume_offsets(const std::vector<session::FileEntry>& files,
                                                   const std::map<std::string, std::uint64_t>& have) {
  std::vector<std::uint64_t> out;
  out.reserve(files.size());
  for (const auto& e : files) {
    if (e.dir) {
      out.push_back(0);
      continue;
    }
    auto it = have.find(e.path);
    out.push_back(it == have.end() ? 0 : std::min(it->second, e.size));
  }
  return out;
}

std::vector<std::uint64_t> upload_have_offsets(const std::vector<session::FileEntry>& files, const fs::path& folder) {
  std::vector<std::uint64_t> out;
  out.reserve(files.size());
  for (const auto& e : files) {
    std::uint64_t have = 0;
    if (!e.dir) {
      if (auto rel = rel_path_check(e.path)) {
        std::error_code ec;
        const auto len = fs::file_size(folder / *rel, ec);
        if (!ec && len <= e.size) have = len;
      }
    }
    out.push_back(have);
  }
  return out;
}

void pending_upload_add(std::map<std::uint32_t, PendingUpload>& lists, std::uint32_t id,
                        const std::vector<session::FileEntry>& part) {
  if (lists.size() >= kPendingUploadIds && !lists.contains(id)) return;
  auto& entry = lists[id];
  if (!entry.entries.empty() && is_pending_upload_marker(entry.entries.back())) return;
  std::uint64_t cost = 0;
  bool bad = false;
  for (const auto& e : part) {
    cost += e.path.size() + 32;
    if (!rel_path_check(e.path)) bad = true;
  }
  if (entry.entries.size() + part.size() > kPendingUploadEntries || entry.bytes + cost > kPendingUploadBytes || bad) {
    entry.entries.assign(1, session::FileEntry{kPendingUploadMarker, "", 0, false});
    entry.bytes = 0;
    return;
  }
  entry.entries.insert(entry.entries.end(), part.begin(), part.end());
  entry.bytes += cost;
}

std::vector<session::FileEntry> fm_transfer_take(ClipShared& clip, std::uint32_t id,
                                                 std::vector<session::FileEntry> more) {
  auto held = clip.pending_uploads.with([&](auto& m) -> std::vector<session::FileEntry> {
    auto it = m.find(id);
    if (it == m.end()) return {};
    auto v = std::move(it->second.entries);
    m.erase(it);
    return v;
  });
  held.insert(held.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return held;
}

}  // namespace pontra::transfer
