#include "engine/transfer/offers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/transfer/blob_send.hpp"
#include "engine/transfer/fs_checks.hpp"
#include "engine/transfer/records.hpp"
#include "engine/util/child_process.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;
using boost::asio::experimental::awaitable_operators::operator||;

namespace {

std::uint64_t offer_total(const std::vector<session::FileEntry>& items) {
  std::uint64_t total = 0;
  for (const auto& e : items) total += e.dir ? 0 : e.size;
  return total;
}

// Opens a file of an offer for reading: never through a link, never anything but a regular file (a FIFO put in its
// place does not block the open).
Result<util::UniqueFd> open_offer_source(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail("Invalid argument", EINVAL);
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(std::strerror(errno), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno), errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", EINVAL);
  // Back to blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

rt::Awaitable<void> send_files_cancel(ClipShared& clip, std::uint32_t id, std::string reason) {
  session::HostMsg msg(session::host_msg::FilesCancel{id, std::move(reason)});
  co_await clip_send_status(clip, std::move(msg));
}

struct FetchRefusal {
  std::string reason;
};

// The host user's answer to a fetch: none when allowed, else the reason of the refusal.
rt::Awaitable<std::optional<FetchRefusal>> ask_host_user(ClipShared& clip, std::uint32_t id, const OutgoingOffer& offer,
                                                         std::uint64_t total) {
  auto [answer_tx, answer_rx] = rt::Oneshot<bool>();
  clip.answers.with([&](auto& m) { m.insert_or_assign(id, std::move(answer_tx)); });
  transfer_event_emit(clip, id, "from_host", "files", transfer_file_list(offer.items), 0, total, "request");
  session::host_msg::Xfer x;
  x.id = id;
  x.dir = "from_host";
  x.total = total;
  x.done = 0;
  x.state = "awaiting_host";
  session::HostMsg notice(std::move(x));
  co_await clip_send_status(clip, std::move(notice));

  // The session's time: virtual in tests.
  auto answer = answer_rx.recv();
  auto limit = clip.pacing->sleep(kOfferAnswerLimit);
  auto got = co_await (std::move(answer) || std::move(limit));
  // Only this fetch's own entry: while its sender is unused it is the one registered; a later fetch's stays.
  if (!answer_rx.closed()) clip.answers.with([&](auto& m) { m.erase(id); });

  if (got.index() == 1) co_return FetchRefusal{"timeout"};
  const auto& allow = std::get<0>(got);
  const bool permitted = offer.names_withheld || clip_state_lock(clip).files_from_host;
  if (allow && *allow && !offer.cancel->load(std::memory_order_acquire) && permitted) co_return std::nullopt;
  co_return FetchRefusal{"denied_by_host"};
}

}  // namespace

rt::Awaitable<std::optional<std::uint32_t>> clip_offer_build(rt::BlockingPool& pool, std::vector<fs::path> paths,
                                                             std::shared_ptr<ClipShared> clip, bool names_withheld) {
  const auto given = paths.size();
  auto walk = [paths = std::move(paths)] { return collect_offer_files(paths); };
  auto job = clip_job(pool, std::move(walk));
  auto walked = co_await std::move(job);
  if (!walked) co_return std::nullopt;
  if (!*walked) {
    log::warn(kClipLogTarget, "schowek: {} pozycji ze schowka hosta nie do wyslania ({})", given,
              walked->error().message);
    co_return std::nullopt;
  }
  auto files = std::move(**walked);
  if (files.entries.empty()) {
    log::info(kClipLogTarget,
              "schowek: {} pozycji ze schowka hosta, ale nic do wyslania (dowiazania / pliki specjalne)", given);
    co_return std::nullopt;
  }

  const auto id = clip_take_id(*clip);
  const auto total = offer_total(files.entries);
  std::uint32_t count = 0;
  for (const auto& e : files.entries) count += e.dir ? 0 : 1;
  const auto item_count = files.entries.size();
  auto list = transfer_file_list(files.entries);

  session::host_msg::FilesOffer announce;
  announce.id = id;
  if (!names_withheld) announce.files = files.entries;
  announce.total = total;
  announce.count = count;
  announce.needs_approval = names_withheld;

  clip->offers.with([&](auto& m) {
    OutgoingOffer offer;
    offer.items = std::move(files.entries);
    offer.sources = std::move(files.sources);
    offer.names_withheld = names_withheld;
    m.insert_or_assign(id, std::move(offer));
    // Only the newest offers stay: ids grow, so the front is the oldest.
    while (m.size() > kOffersKept) m.erase(m.begin());
  });

  log::info(kClipLogTarget, "schowek: oferta {} - {} pozycji, {} B{}", id, item_count, total,
            names_withheld ? " (bez nazw, za zgoda hosta)" : "");
  const std::string_view state = names_withheld ? "available" : "offered";
  clip_record_push(*clip, PendingRecord{clip_wall_ms(*clip), transfer_record(id, "from_host", state, list, 0, total)});
  transfer_event_emit(*clip, id, "from_host", "files", list, 0, total, state);
  session::HostMsg msg(std::move(announce));
  co_await clip_send_status(*clip, std::move(msg));
  co_return id;
}

rt::Awaitable<void> clip_offer_fetch_task(std::shared_ptr<ClipShared> clip, std::uint32_t id) {
  auto found = clip->offers.with([&](auto& m) -> std::optional<OutgoingOffer> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;  // the cancel flag stays shared
  });
  if (!found) {
    log::info(kClipLogTarget, "schowek: files_get {} - nieznana oferta (schowek hosta sie zmienil?)", id);
    co_await send_files_cancel(*clip, id, "unknown_offer");
    co_return;
  }
  const OutgoingOffer offer = std::move(*found);
  const bool withheld = offer.names_withheld;
  if (!withheld && !clip_state_lock(*clip).files_from_host) {
    log::info(kClipLogTarget, "schowek: files_get {} - brak uprawnienia files_from_host", id);
    co_await send_files_cancel(*clip, id, "no_permission");
    co_return;
  }
  log::info(kClipLogTarget, "schowek: podglad prosi o oferte {}{}", id,
            withheld ? " (bez uprawnienia - pytam hosta)" : "");
  const auto total = offer_total(offer.items);

  if (withheld || !clip->no_ask.load(std::memory_order_acquire)) {
    auto refusal = co_await ask_host_user(*clip, id, offer, total);
    if (refusal) {
      log::info(kClipLogTarget, "schowek: pobranie oferty {} odrzucone ({})", id, refusal->reason);
      clip_record_push(*clip,
                       PendingRecord{clip_wall_ms(*clip), transfer_record(id, "from_host", "denied", {}, 0, total)});
      transfer_event_emit(*clip, id, "from_host", "files", {}, 0, total, "denied");
      co_await send_files_cancel(*clip, id, std::move(refusal->reason));
      co_return;
    }
    log::info(kClipLogTarget, "schowek: host zgodzil sie na pobranie oferty {}", id);
  }

  std::uint64_t done = 0;
  auto last_progress = clip->clock->now();
  co_await clip_offer_items(*clip, id, "from_host", "start", offer.items, 0, total);
  ClipShared& c = *clip;
  auto on_read = [&c, &done, &last_progress, id, total](std::size_t n) {
    done += n;
    const auto now = c.clock->now();
    if (now < last_progress || now - last_progress < std::chrono::milliseconds(250)) return;
    last_progress = now;
    transfer_event_emit(c, id, "from_host", "files", {}, done, total, "progress");
  };

  for (std::size_t k = 0; k < offer.items.size(); ++k) {
    const auto& item = offer.items[k];
    const auto& source = k < offer.sources.size() ? offer.sources[k] : std::nullopt;
    if (item.dir || !source) continue;
    auto fd = open_offer_source(*source);
    if (!fd) {
      log::warn(kClipLogTarget, "schowek: {}: {}", source->string(), fd.error().message);
      co_await send_files_cancel(*clip, id, "read_error");
      co_await clip_offer_items(*clip, id, "from_host", "error", std::vector<session::FileEntry>(), done, total);
      co_return;
    }
    // At most the offered size is read; a file that shrank since ends the blob with an error.
    std::function<void(std::size_t)> hook = on_read;
    auto send = clip_blob_send(*clip, "file", item.size, id, item.i, std::nullopt,
                               BlobSource(BlobFile{fd->get(), item.size}), offer.cancel, std::move(hook));
    auto sent = co_await std::move(send);
    if (!sent) {
      const auto& why = sent.error().message;
      log::info(kClipLogTarget, "schowek: oferta {} przerwana ({})", id, why);
      co_await clip_offer_items(*clip, id, "from_host", why == "cancelled" ? "cancelled" : "error",
                                std::vector<session::FileEntry>(), done, total);
      co_return;
    }
  }
  session::HostMsg finished(session::host_msg::FilesDone{id});
  co_await clip_send_status(*clip, std::move(finished));
  co_await clip_offer_items(*clip, id, "from_host", "done", std::vector<session::FileEntry>(), total, total);
}

}  // namespace pontra::transfer
