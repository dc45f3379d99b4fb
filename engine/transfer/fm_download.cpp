#include "engine/transfer/fm_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/transfer/blob_send.hpp"
#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/fm_send.hpp"
#include "engine/transfer/records.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

namespace {

constexpr auto kFmProgressEvery = std::chrono::milliseconds(250);

// A download source: a regular file opened without following a link (a link or anything else swapped in since the
// listing is refused) and positioned at `at`; the errno of the failure otherwise.
Result<util::UniqueFd> open_source(const FmContext& ctx, const fs::path& path, std::uint64_t at) {
  if (int err = injected_errno(ctx.fault, "open", path); err != 0) return fail(std::strerror(err), err);
  // Non-blocking, so that a pipe planted in its place cannot hold the open.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(std::strerror(errno), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno), errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", EINVAL);
  if (::lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0) return fail(std::strerror(errno), errno);
  return fd;
}

json::Value path_error(std::uint32_t id, std::string code, const std::string& path) {
  json::Object o;
  o.emplace_back("code", json::Value(std::move(code)));
  o.emplace_back("id", json::Value(id));
  o.emplace_back("path", json::Value(path));
  o.emplace_back("t", json::Value("fm_err"));
  return json::Value(std::move(o));
}

}  // namespace

std::string fm_download_unregister(ClipShared& clip, std::uint32_t xid, std::string state) {
  clip.fm_downloads.with([&](auto& m) { m.erase(xid); });
  return state;
}

rt::Awaitable<void> fm_download_task(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                     fs::path path, std::map<std::string, std::uint64_t> have) {
  const std::string text = util::utf8_lossy(path.native());
  auto collect = fm_collect_job(*env.pool, env.fm, path);
  auto plan = co_await std::move(collect);
  if (!plan) {
    const std::string code = plan.error().message;
    log::info(kFmXferLogTarget, "pliki: pobranie {} - {}", text, code);
    json::Object rec;
    rec.emplace_back("error", json::Value(code));
    rec.emplace_back("path", json::Value(text));
    fm_record_op(*clip, "get", json::Value(std::move(rec)));
    co_await fm_send_error(*clip, id, code);
    co_return;
  }

  const std::uint32_t xid = fm_take_xid(*clip);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  clip->fm_downloads.with([&](auto& m) { m.insert_or_assign(xid, FmDownloadEntry{cancel, id}); });
  // Every end unregisters itself; this covers a task that is torn down while it waits.
  struct Unregister {
    ClipShared& clip;
    std::uint32_t xid;
    ~Unregister() { fm_download_unregister(clip, xid, ""); }
  } unregister_at_end{*clip, xid};

  const auto& files = plan->entries;
  const auto offsets = download_resume_offsets(files, {have.begin(), have.end()});
  std::uint64_t total = 0;
  for (const auto& e : files) total += e.size;
  std::uint64_t done = std::accumulate(offsets.begin(), offsets.end(), std::uint64_t{0});
  log::info(kFmXferLogTarget, "pliki: pobieranie {} ({} pozycji, {} B, wznowienie od {} B, pominiete chronione: {})",
            xid, files.size(), total, done, plan->skipped);
  fm_transfer_record(*clip, xid, "from_host", files, "start", text, done, total);

  {
    json::Array at;
    for (auto o : offsets) at.emplace_back(o);
    json::Object m;
    m.emplace_back("at", json::Value(std::move(at)));
    m.emplace_back("files", fm_entries_value(files));
    m.emplace_back("id", json::Value(id));
    m.emplace_back("skipped", json::Value(plan->skipped));
    m.emplace_back("t", json::Value("fm_files"));
    m.emplace_back("xid", json::Value(xid));
    json::Value message(std::move(m));
    co_await fm_send_list_parts(*clip, std::move(message), "files");
  }

  auto last_progress = clip->clock->now();
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& entry = files[k];
    const auto& source = plan->host_paths[k];
    if (source.empty()) continue;
    if (cancel->load()) {
      const auto state = fm_download_unregister(*clip, xid, "cancelled");
      fm_transfer_record(*clip, xid, "from_host", {}, state, text, done, total);
      co_return;
    }
    const auto at = offsets[k];
    if (entry.size > 0 && at >= entry.size) continue;
    auto fd = open_source(env.fm, source, at);
    if (!fd) {
      log::warn(kFmXferLogTarget, "pliki: pobieranie {}: {}: {}", xid, source.string(), fd.error().message);
      const auto state = fm_download_unregister(*clip, xid, "error");
      json::Value err = path_error(id, fm_io_error_code(fd.error()), entry.path);
      co_await fm_send_json(*clip, std::move(err));
      fm_transfer_record(*clip, xid, "from_host", {}, state, text, done, total);
      co_return;
    }
    std::uint64_t remaining = entry.size - at;
    // Counts what is read and reports progress at most every 250 ms; nothing of it reaches the journal.
    std::function<void(std::size_t)> on_read = [&c = *clip, &remaining, &done, &last_progress, xid,
                                                total](std::size_t n) {
      remaining -= std::min<std::uint64_t>(n, remaining);
      done += n;
      const auto now = c.clock->now();
      if (now >= last_progress && now - last_progress < kFmProgressEvery) return;  // a clock gone back emits
      last_progress = now;
      transfer_event_emit(c, xid, "from_host", "files", {}, done, total, "progress");
    };
    BlobSource src = BlobFile{fd->get(), remaining};
    auto send = clip_blob_send(*clip, "fm", remaining, xid, entry.i, at, std::move(src), cancel, std::move(on_read));
    auto sent = co_await std::move(send);
    if (!sent) {
      const std::string reason = sent.error().message;
      if (reason == "changed") {
        // The file shrank since it was listed: its blob was aborted.
        const auto state = fm_download_unregister(*clip, xid, "error");
        json::Value err = path_error(id, "changed", entry.path);
        co_await fm_send_json(*clip, std::move(err));
        fm_transfer_record(*clip, xid, "from_host", {}, state, text, done, total);
        co_return;
      }
      const auto state = fm_download_unregister(*clip, xid, reason == "cancelled" ? "cancelled" : "error");
      log::info(kFmXferLogTarget, "pliki: pobieranie {} przerwane ({})", xid, reason);
      if (state == "error") co_await fm_send_error(*clip, id, "read_error");
      fm_transfer_record(*clip, xid, "from_host", {}, state, text, done, total);
      co_return;
    }
  }
  const auto state = fm_download_unregister(*clip, xid, "done");
  {
    json::Object m;
    m.emplace_back("id", json::Value(id));
    m.emplace_back("t", json::Value("fm_done"));
    m.emplace_back("xid", json::Value(xid));
    json::Value message(std::move(m));
    co_await fm_send_json(*clip, std::move(message));
  }
  fm_transfer_record(*clip, xid, "from_host", {}, state, text, total, total);
}

}  // namespace pontra::transfer
