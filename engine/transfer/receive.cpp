#include "engine/transfer/receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/platform/platform.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/fm_send.hpp"
#include "engine/transfer/fm_upload.hpp"
#include "engine/transfer/records.hpp"
#include "engine/transfer/rel_path.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecvSessionLog = "krv_core::session";

Result<fs::path> offer_staging_path(const ClipShared& clip, const ClipReceiveEnv& env, std::uint32_t id) {
  return env.tmp ? clip_temp_dir_in(*env.tmp, clip.session, id) : clip_temp_dir(clip, id);
}

// Opens (creating with 0777 when missing) each folder of `rel` below the open folder `dfd`, never through a link;
// the descriptor of the innermost one, or -1. `dfd` is consumed.
int open_dirs_nofollow(int dfd, const fs::path& rel) {
  for (const auto& comp : rel) {
    if (dfd < 0) return -1;
    ::mkdirat(dfd, comp.c_str(), 0777);  // an existing folder is fine; anything else fails the open below
    const int next = ::openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dfd);
    dfd = next;
  }
  return dfd;
}

int open_staging_root(const fs::path& staging) {
  return ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The staged file `rel` below `staging`, created (and truncated unless resumed), never through a link; -1 with
// errno on failure.
int open_staged_file(const fs::path& staging, const fs::path& rel, bool truncate = true) {
  const int dfd = open_dirs_nofollow(open_staging_root(staging), rel.parent_path());
  if (dfd < 0) return -1;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::openat(dfd, rel.filename().c_str(), flags, 0666);
  const int err = errno;
  ::close(dfd);
  errno = err;
  return fd;
}

// Writes all of `bytes`; 0 or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> bytes, const FsFault& fault, const fs::path& path) {
  if (int err = injected_errno(fault, "write", path); err != 0) return err;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

void sink_close(BlobSink& sink) {
  if (sink.fd >= 0) ::close(sink.fd);
  sink.fd = -1;
}

// `reason` outlives the call: a literal or the caller's local.
rt::Awaitable<void> offer_refuse(ClipShared& clip, std::uint32_t id, std::string_view reason) {
  session::HostMsg msg(session::host_msg::FilesCancel{id, std::string(reason)});
  co_await clip_send_status(clip, std::move(msg));
}

// What the blocking part of an offer's checks found: a refusal reason, or the staging folder and destination.
struct OfferPrepared {
  std::string refusal;
  fs::path staging;
  std::optional<OfferDest> dest;
};

OfferPrepared offer_prepare_blocking(const ClipShared& clip, const ClipReceiveEnv& env, std::uint32_t id,
                                     const std::optional<std::string>& dest_name,
                                     const std::vector<session::FileEntry>& files, std::uint64_t sum) {
  OfferPrepared out;
  if (dest_name) {
    auto folder = clip.platform->named_place_dir(*dest_name);
    if (!folder) {
      log::warn(kClipLogTarget, "schowek: oferta {} odrzucona - system nie zna folderu {}", id, *dest_name);
      out.refusal = "write_error";
      return out;
    }
    if (auto w = dir_writable(*folder, env.fm.fault); !w) {
      log::warn(kClipLogTarget, "schowek: oferta {} odrzucona - brak zapisu w folderze {}: {}", id, folder->string(),
                w.error().message);
      out.refusal = "dest_denied";
      return out;
    }
    out.dest = OfferDest{*dest_name, *folder};
  }
  const auto mounts = env.fm.mounts ? *env.fm.mounts : system_mounts();
  auto staging = offer_staging_path(clip, env, id);
  const bool room = (!staging || free_space_for_path(*staging, sum, mounts)) &&
                    (!out.dest || free_space_for_path(out.dest->folder, sum, mounts));
  if (!room) {
    log::warn(kClipLogTarget, "schowek: oferta {} odrzucona - za malo miejsca na dysku ({} B)", id, sum);
    out.refusal = "no_space";
    return out;
  }
  staging = offer_staging_path(clip, env, id);
  if (!staging) {
    log::warn(kClipLogTarget, "schowek: katalog na pliki oferty {}: {}", id, staging.error().message);
    out.refusal = "write_error";
    return out;
  }
  auto prepared = offer_staging_prepare(*staging, files, env.fm.fault);
  if (!prepared) {
    log::warn(kClipLogTarget, "schowek: katalog na pliki oferty {}: {}", id, prepared.error().message);
    out.refusal = "write_error";
    return out;
  }
  out.staging = std::move(*prepared);
  return out;
}

bool incoming_full(ClipShared& clip, std::uint32_t id) {
  return clip.incoming.with([&](auto& m) { return m.size() >= kIncomingOffersMax && !m.contains(id); });
}

// Raises the busy count while an offer is placed.
struct BusyHold {
  explicit BusyHold(ClipShared& c) : clip(c) { clip.blobs_in.fetch_add(1); }
  ~BusyHold() { clip.blobs_in.fetch_sub(1); }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ClipShared& clip;
};

}  // namespace

Result<fs::path> offer_staging_prepare(const fs::path& staging, const std::vector<session::FileEntry>& files,
                                       const FsFault& fault) {
  remove_tree_nofollow(staging);
  if (int err = injected_errno(fault, "mkdir", staging); err != 0) return fail(std::strerror(err), err);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message(), ec.value());
  for (const auto& e : files) {
    if (!e.dir) continue;
    auto rel = rel_path_check(e.path);
    if (!rel) continue;
    const int fd = open_dirs_nofollow(open_staging_root(staging), *rel);
    if (fd >= 0) ::close(fd);
  }
  return staging;
}

rt::Awaitable<void> clip_offer_receive(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                       std::optional<std::string> dest, std::vector<session::FileEntry> files) {
  std::shared_ptr<void> action;
  if (env.system_action) {
    action = env.system_action();
    if (!action) {
      log::info(kRecvSessionLog, "sesja {}: pliki od podgladu odrzucone - wlaczony tryb prywatnosci", clip->session);
      co_await offer_refuse(*clip, id, "privacy_mode");
      co_return;
    }
  }
  if (!clip_policy(*clip).receive) {
    log::info(kClipLogTarget, "schowek: oferta {} odrzucona - przyjmowanie schowka wylaczone na tym komputerze", id);
    co_await offer_refuse(*clip, id, "clip_policy");
    co_return;
  }
  std::string refusal;
  std::uint64_t sum = 0;
  if (files.empty() || files.size() > kOfferMaxEntries || incoming_full(*clip, id)) {
    refusal = "bad_offer";
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].i != i || !rel_path_check(files[i].path)) {
        refusal = "bad_path";
        break;
      }
      const auto size = files[i].size;
      sum = size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                   : sum + size;
    }
    if (refusal.empty() && sum > kOfferMaxBytes) refusal = "too_large";
  }
  if (!refusal.empty()) {
    log::warn(kClipLogTarget, "schowek: odrzucona oferta {} ({})", id, refusal);
    co_await offer_refuse(*clip, id, refusal);
    co_return;
  }
  if (dest && *dest != "desktop" && *dest != "downloads" && *dest != "documents") {
    log::warn(kClipLogTarget, "schowek: oferta {} odrzucona - nieznany folder docelowy", id);
    co_await offer_refuse(*clip, id, "bad_offer");
    co_return;
  }
  auto prepare = [clip, env, id, dest, files, sum] { return offer_prepare_blocking(*clip, env, id, dest, files, sum); };
  auto job = rt::spawn_blocking(*env.pool, std::move(prepare));
  OfferPrepared prepared = co_await std::move(job);
  if (!prepared.refusal.empty()) {
    co_await offer_refuse(*clip, id, prepared.refusal);
    co_return;
  }
  {
    std::string dir = "to_host";
    std::string state = "start";
    co_await clip_offer_items(*clip, id, std::move(dir), std::move(state), files, 0, sum);
  }
  IncomingOffer offer;
  offer.items = std::move(files);
  offer.staging = prepared.staging;
  offer.dest = std::move(prepared.dest);
  offer.total = sum;
  offer.last_progress = clip->clock->now();
  for (const auto& e : offer.items) offer.files_left += e.dir ? 0 : 1;
  if (offer.files_left == 0) {
    co_await clip_offer_finish(clip, env, id, std::move(offer));
    co_return;
  }
  const bool inserted = clip->incoming.with([&](auto& m) {
    if (m.size() >= kIncomingOffersMax && !m.contains(id)) return false;
    m.insert_or_assign(id, std::move(offer));
    return true;
  });
  if (!inserted) {
    remove_tree_nofollow(prepared.staging);
    log::warn(kClipLogTarget, "schowek: odrzucona oferta {} ({})", id, "bad_offer");
    co_await offer_refuse(*clip, id, "bad_offer");
    co_return;
  }
  session::HostMsg get(session::host_msg::FilesGet{id});
  co_await clip_send_status(*clip, std::move(get));
}

namespace {

// A blob's target as the checks under the offers' or uploads' lock found it; the file is opened after the lock is
// released, on the blocking pool for the reader.
struct SinkPlan {
  BlobSink::Kind kind = BlobSink::Kind::refused;
  std::uint32_t offer = 0;
  fs::path staging;
  fs::path rel;
  std::optional<std::uint64_t> resume_at;  // fm: the file is kept up to here instead of truncated
};

SinkPlan clip_sink_plan(ClipShared& clip, std::string_view kind, std::uint64_t size, std::optional<std::uint32_t> offer,
                        std::optional<std::uint32_t> item) {
  const auto perm = clip_perm_snapshot(clip);
  SinkPlan plan;
  if (kind == "file") {
    if (!perm.files || !offer || !item) return plan;
    clip.incoming.with([&](auto& m) {
      auto it = m.find(*offer);
      if (it == m.end() || *item >= it->second.items.size()) return;
      const auto& entry = it->second.items[*item];
      if (entry.dir || entry.size != size) return;
      auto rel = rel_path_check(entry.path);
      if (!rel) return;
      plan = SinkPlan{BlobSink::Kind::file, *offer, it->second.staging, std::move(*rel), std::nullopt};
    });
    return plan;
  }
  if (kind == "image" && perm.clipboard && clip_policy(clip).receive && size <= kClipImageMaxBytes) {
    plan.kind = BlobSink::Kind::memory;
  }
  return plan;
}

SinkPlan fm_sink_plan(ClipShared& clip, std::uint64_t size, std::optional<std::uint32_t> offer,
                      std::optional<std::uint32_t> item, std::optional<std::uint64_t> at) {
  SinkPlan plan;
  if (!clip_perm_snapshot(clip).files || !offer || !item) return plan;
  const std::uint64_t from = at.value_or(0);
  clip.fm_uploads.with([&](auto& m) {
    auto it = m.find(*offer);
    if (it == m.end()) return;
    const auto& up = it->second;
    if (*item >= up.entries.size() || *item >= up.offsets.size()) return;
    const auto& entry = up.entries[*item];
    if (entry.dir || from != up.offsets[*item] || size > entry.size || size + from != entry.size) return;
    auto rel = rel_path_check(entry.path);
    if (!rel) return;
    plan = SinkPlan{BlobSink::Kind::fm, *offer, up.staging, std::move(*rel), from};
  });
  return plan;
}

bool plan_opens_file(const SinkPlan& plan) {
  return plan.kind == BlobSink::Kind::file || plan.kind == BlobSink::Kind::fm;
}

// The planned file opened (blocking; `fault` step "open_file"); refused when it could not be.
BlobSink sink_open(const SinkPlan& plan, const FsFault& fault) {
  BlobSink sink;
  if (plan.kind == BlobSink::Kind::memory) sink.kind = BlobSink::Kind::memory;
  if (!plan_opens_file(plan)) return sink;
  const auto path = plan.staging / plan.rel;
  const bool fm = plan.kind == BlobSink::Kind::fm;
  int fd = -1;
  if (int err = injected_errno(fault, "open_file", path); err != 0) {
    errno = err;
  } else {
    fd = open_staged_file(plan.staging, plan.rel, !fm);
  }
  if (fd < 0) {
    if (fm) log::warn(kFmXferLogTarget, "pliki: zapis {}: {}", path.string(), std::strerror(errno));
    return sink;
  }
  if (fm) {
    // Anything beyond the resume point is cut off.
    const auto from = static_cast<off_t>(plan.resume_at.value_or(0));
    if (::ftruncate(fd, from) != 0 || ::lseek(fd, from, SEEK_SET) < 0) {
      log::warn(kFmXferLogTarget, "pliki: zapis {}: {}", path.string(), std::strerror(errno));
      ::close(fd);
      return sink;
    }
  }
  sink.kind = plan.kind;
  sink.fd = fd;
  sink.path = path;
  return sink;
}

// `sink` when the offer or upload it was opened for is still there with the same staging folder; released (a
// staged file also deleted) and refused when it went while the file was being opened.
BlobSink sink_settle(ClipShared& clip, const SinkPlan& plan, BlobSink sink) {
  if (sink.fd < 0) return sink;
  const bool wanted = plan.kind == BlobSink::Kind::file ? clip.incoming.with([&](auto& m) {
    auto it = m.find(plan.offer);
    return it != m.end() && it->second.staging == plan.staging;
  })
                                                        : clip.fm_uploads.with([&](auto& m) {
                                                            auto it = m.find(plan.offer);
                                                            return it != m.end() && it->second.staging == plan.staging;
                                                          });
  if (!wanted) clip_blob_discard(sink);
  return sink;
}

}  // namespace

BlobSink clip_blob_sink(ClipShared& clip, std::string_view kind, std::uint64_t size, std::optional<std::uint32_t> offer,
                        std::optional<std::uint32_t> item) {
  const SinkPlan plan = clip_sink_plan(clip, kind, size, offer, item);
  return sink_settle(clip, plan, sink_open(plan, {}));
}

void clip_blob_discard(BlobSink& sink) {
  sink_close(sink);
  if (sink.kind == BlobSink::Kind::file && !sink.path.empty()) ::unlink(sink.path.c_str());
  sink = BlobSink{};
}

void clip_incoming_clear(ClipShared& clip) {
  auto offers = clip.incoming.with([](auto& m) { return std::exchange(m, {}); });
  for (const auto& [id, offer] : offers) {
    if (!offer.staging.empty()) remove_tree_nofollow(offer.staging);
  }
}

BlobSink fm_upload_open(ClipShared& clip, std::uint64_t size, std::optional<std::uint32_t> offer,
                        std::optional<std::uint32_t> item, std::optional<std::uint64_t> at) {
  const SinkPlan plan = fm_sink_plan(clip, size, offer, item, at);
  return sink_settle(clip, plan, sink_open(plan, {}));
}

namespace {

// What the picture job did: the size put on the clipboard, or nothing for an invalid PNG.
struct PicturePlaced {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<PicturePlaced> picture_place_blocking(ClipShared& clip, const std::vector<std::uint8_t>& png) {
  auto picture = platform::clipboard::decode_png(png);
  if (!picture || picture->rgba.size() != std::size_t{picture->width} * picture->height * 4) return std::nullopt;
  clip.last_image.set(clip_fingerprint(picture->width, picture->height, picture->rgba));
  clip.platform->set_clipboard_image(picture->width, picture->height, picture->rgba);
  return PicturePlaced{picture->width, picture->height};
}

// An opened target on its way back from the pool: closed and released when nobody takes it.
struct SinkHandle {
  explicit SinkHandle(BlobSink s) : sink(std::move(s)) {}
  ~SinkHandle() { clip_blob_discard(sink); }
  SinkHandle(const SinkHandle&) = delete;
  SinkHandle& operator=(const SinkHandle&) = delete;
  BlobSink release() { return std::exchange(sink, BlobSink{}); }
  BlobSink sink;
};

// Bytes of pieces already waiting that one write to the file takes at most.
constexpr std::size_t kPieceBatchBytes = 1u << 20;

// The state of the reader between messages.
struct BinReader {
  std::shared_ptr<ClipShared> clip;
  ClipReceiveEnv env;
  session::BlobReceiver receiver;
  BlobSink sink;

  void drop_current() {
    receiver.drop();
    clip_blob_discard(sink);
  }

  rt::Awaitable<void> open(session::bin_msg::Blob header) {
    drop_current();
    const SinkPlan plan = header.kind == "fm" ? fm_sink_plan(*clip, header.size, header.offer, header.i, header.at)
                                              : clip_sink_plan(*clip, header.kind, header.size, header.offer, header.i);
    if (plan_opens_file(plan)) {
      // The file opens on the pool, outside every lock; a descriptor whose wait was cancelled is closed there.
      auto open_file = [plan, fault = env.fm.fault] { return std::make_shared<SinkHandle>(sink_open(plan, fault)); };
      auto job = rt::spawn_blocking(*env.pool, std::move(open_file));
      auto opened = co_await std::move(job);
      sink = sink_settle(*clip, plan, opened->release());
    } else {
      sink = sink_open(plan, {});
    }
    auto hold = session::BlobHold::discard;
    if (sink.kind == BlobSink::Kind::memory) hold = session::BlobHold::memory;
    if (sink.kind == BlobSink::Kind::file || sink.kind == BlobSink::Kind::fm) hold = session::BlobHold::stream;
    auto opened = receiver.open(std::move(header), hold);
    if (opened.refused) clip_blob_discard(sink);
  }

  // Pieces that arrived back to back: each is checked and counted in turn, and those taken for a file go to it
  // in one job on the pool, so a burst costs one hand-off to the pool and back instead of one per piece.
  rt::Awaitable<void> pieces(std::vector<std::vector<std::uint8_t>> batch) {
    std::vector<std::vector<std::uint8_t>> held;  // taken, not yet written
    std::optional<session::bin_msg::Blob> held_for;
    for (auto& bytes : batch) {
      const auto* current = receiver.current();
      if (current == nullptr) continue;
      const bool to_file = sink.kind == BlobSink::Kind::file || sink.kind == BlobSink::Kind::fm;
      if (to_file && !clip_perm_snapshot(*clip).files) {
        co_await write_held(held, held_for);
        drop_current();
        continue;
      }
      const auto id = current->id;
      if (!held_for) held_for = *current;
      auto taken = receiver.piece(bytes);
      if (taken.result == session::BlobReceiver::PieceResult::overlong) {
        co_await write_held(held, held_for);
        log::warn(kClipLogTarget, "schowek: blob {} dluzszy niz zapowiedziany", id);
        clip_blob_discard(sink);
        continue;
      }
      if (taken.result != session::BlobReceiver::PieceResult::taken) continue;
      held.push_back(std::move(bytes));
    }
    co_await write_held(held, held_for);
  }

  // Writes the held pieces of the blob `header` to the sink, then reports their progress piece by piece.
  rt::Awaitable<void> write_held(std::vector<std::vector<std::uint8_t>>& held,
                                 std::optional<session::bin_msg::Blob>& held_for) {
    if (held.empty() || !held_for) co_return;
    auto pieces = std::exchange(held, {});
    const auto header = *std::exchange(held_for, std::nullopt);
    std::vector<std::size_t> counts;
    counts.reserve(pieces.size());
    for (const auto& p : pieces) counts.push_back(p.size());
    if (sink.fd >= 0) {
      // On the pool through a descriptor of its own, so that a cancel closing the sink meanwhile cannot hand the
      // number to another file.
      const int own = ::fcntl(sink.fd, F_DUPFD_CLOEXEC, 0);
      int err = own < 0 ? errno : 0;
      if (own >= 0) {
        auto write = [own, pieces = std::move(pieces), fault = env.fm.fault, path = sink.path] {
          int e = 0;
          for (const auto& p : pieces)
            if ((e = write_all(own, p, fault, path)) != 0) break;
          ::close(own);
          return e;
        };
        auto job = rt::spawn_blocking(*env.pool, std::move(write));
        err = co_await std::move(job);
      }
      if (err != 0) {
        const auto kind = sink.kind;
        const auto path = sink.path;
        clip_blob_discard(sink);  // the rest of the blob is counted and dropped
        if (kind == BlobSink::Kind::fm) {
          std::string code = fm_io_error_code(err);
          if (header.offer) co_await fm_upload_fail(clip, *header.offer, std::move(code));
        } else if (header.offer) {
          log::warn(kClipLogTarget, "schowek: zapis {}: {}", path.string(), std::strerror(err));
          std::string reason = err == ENOSPC ? "no_space" : "write_error";
          co_await clip_offer_abort(*clip, *header.offer, std::move(reason));
        }
        co_return;
      }
    }
    for (const std::size_t count : counts) {
      if (sink.kind == BlobSink::Kind::file && header.offer) clip_offer_progress(*clip, *header.offer, count);
      if (sink.kind == BlobSink::Kind::fm && header.offer) fm_progress_send(*clip, *header.offer, count);
    }
  }

  rt::Awaitable<void> end(const session::bin_msg::BlobEnd& m) {
    auto closed = receiver.end(m);
    if (!closed) co_return;
    BlobSink done = std::exchange(sink, BlobSink{});
    const bool verified = closed->how == session::BlobClose::verified;
    if (closed->how == session::BlobClose::released) {
      sink_close(done);  // the partial file stays in staging
      co_return;
    }
    switch (done.kind) {
      case BlobSink::Kind::memory: {
        if (!verified || closed->header.kind != "image") co_return;
        auto place = [c = clip, png = std::move(closed->data)] { return picture_place_blocking(*c, png); };
        auto job = rt::spawn_blocking(*env.pool, std::move(place));
        auto placed = co_await std::move(job);
        if (!placed) {
          log::warn(kClipLogTarget, "schowek: niepoprawny PNG");
          co_return;
        }
        log::info(kClipLogTarget, "schowek: obraz {}x{} od podgladu", placed->width, placed->height);
        clip_done_send(*clip, "to_host", "image", closed->header.size);
        co_return;
      }
      case BlobSink::Kind::file: {
        sink_close(done);
        const auto offer_id = closed->header.offer;
        if (!verified) {
          ::unlink(done.path.c_str());
          log::warn(kClipLogTarget, "schowek: plik {} - zla suma kontrolna albo rozmiar", done.path.string());
          std::string reason = "checksum";
          if (offer_id) co_await clip_offer_abort(*clip, *offer_id, std::move(reason));
          co_return;
        }
        if (!offer_id) co_return;
        auto finished = clip->incoming.with([&](auto& map) -> std::optional<IncomingOffer> {
          auto it = map.find(*offer_id);
          if (it == map.end()) return std::nullopt;
          const auto before = it->second.files_left;
          if (before > 0) --it->second.files_left;
          if (before > 1) return std::nullopt;
          auto o = std::move(it->second);
          map.erase(it);
          return o;
        });
        if (!finished) co_return;
        BusyHold busy(*clip);
        co_await clip_offer_finish(clip, env, *offer_id, std::move(*finished));
        co_return;
      }
      case BlobSink::Kind::fm: {
        sink_close(done);
        co_await fm_blob_end(clip, env, std::move(*closed), done.path, true);
        co_return;
      }
      case BlobSink::Kind::refused:
        if (closed->header.kind == "fm") {
          fs::path none;
          co_await fm_blob_end(clip, env, std::move(*closed), std::move(none), false);
        }
        co_return;
    }
  }
};

}  // namespace

rt::Awaitable<void> clip_bin_receive_task(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env,
                                          std::shared_ptr<session::PeerChannel> channel) {
  auto rx = channel->take_incoming();
  BinReader reader{clip, std::move(env), session::BlobReceiver{}, BlobSink{}};
  struct DropAtEnd {
    BinReader& r;
    ~DropAtEnd() { r.drop_current(); }
  } drop_at_end{reader};
  std::optional<session::PeerChannel::Message> ahead;  // taken while gathering pieces, handled next
  for (;;) {
    std::optional<session::PeerChannel::Message> msg = std::exchange(ahead, std::nullopt);
    if (!msg) {
      auto next = rx.recv();
      msg = co_await std::move(next);
    }
    if (!msg) break;
    if (msg->binary) {
      // The pieces already waiting go with this one.
      std::vector<std::vector<std::uint8_t>> batch;
      std::size_t bytes = msg->data.size();
      batch.push_back(std::move(msg->data));
      while (bytes < kPieceBatchBytes) {
        auto more = rx.try_recv();
        if (!more) break;
        if (!more->binary) {
          ahead = std::move(more);
          break;
        }
        bytes += more->data.size();
        batch.push_back(std::move(more->data));
      }
      co_await reader.pieces(std::move(batch));
      continue;
    }
    auto parsed =
        session::parse_bin_msg(std::string_view(reinterpret_cast<const char*>(msg->data.data()), msg->data.size()));
    if (!parsed) continue;
    if (auto* blob = std::get_if<session::bin_msg::Blob>(&*parsed)) {
      co_await reader.open(std::move(*blob));
    } else if (auto* abort = std::get_if<session::bin_msg::BlobAbort>(&*parsed)) {
      if (reader.receiver.abort(*abort)) clip_blob_discard(reader.sink);
    } else if (auto* end = std::get_if<session::bin_msg::BlobEnd>(&*parsed)) {
      co_await reader.end(*end);
    }
  }
}

}  // namespace pontra::transfer
