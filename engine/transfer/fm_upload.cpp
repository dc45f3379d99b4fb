#include "engine/transfer/fm_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <numeric>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/fm_send.hpp"
#include "engine/transfer/pool_job.hpp"
#include "engine/transfer/receive.hpp"
#include "engine/transfer/records.hpp"
#include "engine/transfer/rel_path.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

namespace {

constexpr auto kFmUploadProgressEvery = std::chrono::milliseconds(250);

std::string path_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

json::Value put_error(const std::string& folder, const std::string& code) {
  json::Object rec;
  rec.emplace_back("error", json::Value(code));
  rec.emplace_back("path", json::Value(folder));
  return json::Value(std::move(rec));
}

std::optional<FmUpload> upload_take(ClipShared& clip, std::uint32_t xid) {
  return clip.fm_uploads.with([&](auto& m) -> std::optional<FmUpload> {
    auto it = m.find(xid);
    if (it == m.end()) return std::nullopt;
    auto up = std::move(it->second);
    m.erase(it);
    return up;
  });
}

// Cuts a staged file back to `at` bytes, never through a link.
void cut_back(const fs::path& file, std::uint64_t at) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::ftruncate(fd, static_cast<off_t>(at));
  ::close(fd);
}

}  // namespace

Result<std::uint64_t> fm_offer_check(const std::vector<session::FileEntry>& entries) {
  if (entries.empty() || entries.size() > kFmUploadMaxEntries) return fail("bad_offer");
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].i != k || !rel_path_check(entries[k].path)) return fail("bad_path");
    const auto size = entries[k].size;
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
  }
  if (total > kFmUploadMaxBytes) return fail("too_large");
  return total;
}

rt::Awaitable<void> fm_upload_start(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                    fs::path folder, std::vector<session::FileEntry> entries) {
  const std::string text = path_text(folder);
  auto checked = fm_offer_check(entries);
  if (!checked) {
    co_await fm_send_error(*clip, id, checked.error().message);
    co_return;
  }
  const std::uint64_t total = *checked;
  for (const auto& e : entries) {
    const auto target = folder / *rel_path_check(e.path);
    std::string code;
    if (fm_is_protected(env.fm, target)) {
      code = "protected";
    } else if (fm_is_startup_location(target)) {
      code = "autostart";
    }
    if (code.empty()) continue;
    fm_record_op(*clip, "put", put_error(text, code));
    co_await fm_send_error(*clip, id, code);
    co_return;
  }
  auto prepare = fm_upload_prepare_job(*env.pool, env.fm, folder, entries, total);
  auto staged = co_await std::move(prepare);
  if (!staged) {
    const std::string code = staged.error().message;
    log::info(kFmXferLogTarget, "pliki: wysylanie do {} - {}", text, code);
    fm_record_op(*clip, "put", put_error(text, code));
    co_await fm_send_error(*clip, id, code);
    co_return;
  }
  FmUpload up;
  up.request = id;
  up.staging = staged->staging;
  up.target = folder;
  up.offsets = staged->have;
  up.total = total;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!entries[k].dir && entries[k].size > 0 && up.offsets[k] < entries[k].size) ++up.files_left;
  }
  up.done = std::accumulate(up.offsets.begin(), up.offsets.end(), std::uint64_t{0});
  const std::uint32_t xid = fm_take_xid(*clip);
  log::info(kFmXferLogTarget, "pliki: wysylanie {} do {} ({} pozycji, {} B, juz jest {} B)", xid, text, entries.size(),
            total, up.done);
  fm_transfer_record(*clip, xid, "to_host", entries, "start", text, up.done, total);
  up.entries = std::move(entries);

  json::Array have;
  for (auto h : up.offsets) have.emplace_back(h);
  json::Object m;
  m.emplace_back("have", json::Value(std::move(have)));
  m.emplace_back("id", json::Value(id));
  m.emplace_back("t", json::Value("fm_ready"));
  m.emplace_back("xid", json::Value(xid));
  json::Value ready(std::move(m));
  if (up.files_left > 0) {
    up.last_progress = clip->clock->now();
    clip->fm_uploads.with([&](auto& map) { map.insert_or_assign(xid, std::move(up)); });
    co_await fm_send_json(*clip, std::move(ready));
    co_return;
  }
  co_await fm_send_json(*clip, std::move(ready));
  co_await fm_upload_finish(clip, std::move(env), xid, std::move(up));
}

rt::Awaitable<void> fm_upload_finish(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t xid,
                                     FmUpload upload) {
  const std::string text = path_text(upload.target);
  auto items = top_level_items(upload.entries, upload.staging);
  auto copy = [ctx = env.fm, items = std::move(items), target = upload.target, staging = upload.staging] {
    auto placed = offer_copy_into_dest(ctx, items, target, staging);
    // The staging root in the target folder goes with its last staging folder; one that still holds another
    // upload's (or is not a folder) stays, as rmdir leaves it.
    if (placed) (void)::rmdir(staging.parent_path().c_str());
    return placed;
  };
  auto job = clip_job(*env.pool, std::move(copy));
  auto placed = co_await std::move(job);
  if (!placed || !*placed) {
    const std::string code = placed ? placed->error().message : std::string("io_error");
    log::warn(kFmXferLogTarget, "pliki: wysylanie {} - zapis w {} nieudany: {}", xid, text,
              placed ? code : std::string("zadanie nie dobieglo konca"));
    co_await fm_send_error(*clip, upload.request, code);
    fm_transfer_record(*clip, xid, "to_host", {}, "error", text, upload.done, upload.total);
    co_return;
  }
  const auto names = transfer_file_names(**placed);
  log::info(kFmXferLogTarget, "pliki: wysylanie {} gotowe - {} pozycji w {}", xid, names.size(), text);
  json::Array shown;
  std::size_t used = 0;
  for (const auto& n : names) {
    used += n.size() + 8;
    if (used > kFmDoneNameBytes) break;
    shown.emplace_back(n);
  }
  json::Object m;
  m.emplace_back("count", json::Value(names.size()));
  m.emplace_back("id", json::Value(upload.request));
  m.emplace_back("name", json::Value(std::move(shown)));
  m.emplace_back("t", json::Value("fm_done"));
  m.emplace_back("xid", json::Value(xid));
  json::Value done(std::move(m));
  co_await fm_send_json(*clip, std::move(done));
  fm_transfer_record(*clip, xid, "to_host", {}, "done", text, upload.total, upload.total);
}

bool fm_progress_send(ClipShared& clip, std::uint32_t xid, std::uint64_t bytes) {
  const auto now = clip.clock->now();
  return clip.fm_uploads.with([&](auto& m) {
    auto it = m.find(xid);
    if (it == m.end()) return false;
    auto& up = it->second;
    up.done += bytes;
    // A clock gone back counts as too early.
    if (now < up.last_progress || now - up.last_progress < kFmUploadProgressEvery) return true;
    up.last_progress = now;
    transfer_event_emit(clip, xid, "to_host", "files", {}, up.done, up.total, "progress");
    return true;
  });
}

rt::Awaitable<void> fm_upload_fail(std::shared_ptr<ClipShared> clip, std::uint32_t xid, std::string code) {
  auto up = upload_take(*clip, xid);
  if (!up) co_return;  // finished or cancelled already
  log::warn(kFmXferLogTarget, "pliki: wysylanie {} - {}", xid, code);
  co_await fm_send_error(*clip, up->request, code);
  fm_transfer_record(*clip, xid, "to_host", {}, "error", path_text(up->target), up->done, up->total);
}

rt::Awaitable<void> fm_blob_end(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, session::ClosedBlob closed,
                                fs::path file, bool opened) {
  const auto& h = closed.header;
  if (!h.offer) co_return;
  const std::uint32_t xid = *h.offer;
  if (closed.how != session::BlobClose::verified && closed.how != session::BlobClose::mismatch) co_return;
  if (!opened) {
    std::string code = clip_perm_snapshot(*clip).files ? "bad_offset" : "no_permission";
    co_await fm_upload_fail(clip, xid, std::move(code));
    co_return;
  }
  const std::uint64_t at = h.at.value_or(0);
  if (closed.how == session::BlobClose::mismatch) {
    // What was staged before this blob stays.
    cut_back(file, at);
    std::string code = "checksum";
    co_await fm_upload_fail(clip, xid, std::move(code));
    co_return;
  }
  auto finished = clip->fm_uploads.with([&](auto& m) -> std::optional<FmUpload> {
    auto it = m.find(xid);
    if (it == m.end()) return std::nullopt;
    auto& up = it->second;
    if (h.i && *h.i < up.offsets.size()) up.offsets[*h.i] = at + closed.received;
    const auto before = up.files_left;
    if (before > 0) --up.files_left;
    if (before > 1) return std::nullopt;
    auto out = std::move(up);
    m.erase(it);
    return out;
  });
  if (!finished) co_return;
  co_await fm_upload_finish(clip, std::move(env), xid, std::move(*finished));
}

rt::Awaitable<bool> fm_transfer_cancel(ClipShared& clip, std::uint32_t xid, std::optional<std::string> code) {
  auto download = clip.fm_downloads.with([&](auto& m) -> std::optional<std::uint32_t> {
    auto it = m.find(xid);
    if (it == m.end()) return std::nullopt;
    it->second.cancel->exchange(true);
    return it->second.request;
  });
  if (download) {
    if (code) co_await fm_send_error(clip, *download, std::move(*code));
    co_return true;
  }
  auto up = upload_take(clip, xid);
  if (!up) co_return false;
  if (code) co_await fm_send_error(clip, up->request, std::move(*code));
  fm_transfer_record(clip, xid, "to_host", {}, "cancelled", path_text(up->target), up->done, up->total);
  co_return true;
}

std::vector<std::uint32_t> fm_request_downloads(ClipShared& clip, std::uint32_t id) {
  return clip.fm_downloads.with([&](auto& m) {
    std::vector<std::uint32_t> out;
    for (const auto& [xid, d] : m) {
      if (d.request == id) out.push_back(xid);
    }
    return out;
  });
}

std::vector<std::uint32_t> fm_request_uploads(ClipShared& clip, std::uint32_t id) {
  return clip.fm_uploads.with([&](auto& m) {
    std::vector<std::uint32_t> out;
    for (const auto& [xid, u] : m) {
      if (u.request == id) out.push_back(xid);
    }
    return out;
  });
}

rt::Awaitable<void> fm_request_cancel(ClipShared& clip, std::uint32_t id) {
  auto xids = fm_request_downloads(clip, id);
  const auto uploads = fm_request_uploads(clip, id);
  xids.insert(xids.end(), uploads.begin(), uploads.end());
  for (const auto xid : xids) {
    log::info(kFmXferLogTarget, "pliki: transfer {} przerwany przez podglad", xid);
    (void)co_await fm_transfer_cancel(clip, xid, std::nullopt);
  }
}

}  // namespace pontra::transfer
