#include "shell/fmx/receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/transfer/copy_into.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/fmx/glue.hpp"
#include "shell/fmx/io.hpp"

namespace pontra::fmx {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "app";

Result<void> make_dirs(const transfer::FmContext& ctx, const fs::path& folder) {
  if (int err = transfer::injected_errno(ctx.fault, "mkdir", folder); err != 0) return io_fail(err);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io_fail(ec.value());
  return {};
}

// Opens `path` for writing, created 0666 (less umask) when missing, never through a link and only when it is a
// regular file, and cuts it to `length`. The descriptor is the caller's.
Result<int> open_staged(const transfer::FsFault& fault, const fs::path& path, std::uint64_t length, bool create) {
  if (int err = transfer::injected_errno(fault, "open", path); err != 0) return io_fail(err);
  // Non-blocking only for the open itself: a pipe planted here must not hold the main thread.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0666);
  if (fd < 0) return io_fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return io_fail(err);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    const int err = errno;
    ::close(fd);
    return io_fail(err);
  }
  return fd;
}

// The staging folder created and known to be a folder of its own, not a link to one elsewhere.
Result<void> make_staging(const transfer::FmContext& ctx, const fs::path& staging) {
  if (auto made = make_dirs(ctx, staging); !made) return made;
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) return io_fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail("access_denied", EACCES);
  return {};
}

Result<void> prepare_entries(const transfer::FmContext& ctx, const fs::path& staging, const std::vector<Item>& files,
                             const std::vector<std::uint64_t>& at) {
  if (auto made = make_staging(ctx, staging); !made) return made;
  for (std::size_t n = 0; n < files.size(); ++n) {
    const Item& item = files[n];
    const auto rel = join_relative_path(item.path);
    if (!rel) return fail("bad_path");
    if (item.size < at[n]) return fail("bad_offer");
    const fs::path path = staging / *rel;
    if (item.dir) {
      if (auto made = make_dirs(ctx, path); !made) return made;
      continue;
    }
    if (auto made = make_dirs(ctx, path.parent_path()); !made) return made;
    if (at[n] > 0 || item.size == 0) {
      auto fd = open_staged(ctx.fault, path, at[n], true);
      if (!fd) return fail(fd.error());
      ::close(*fd);
    }
  }
  return {};
}

}  // namespace

Result<std::string> fmx_have(const transfer::FmContext& ctx, std::string_view dir, std::string_view src,
                             const std::vector<Item>& files) {
  // No longer list can be received; looking each entry up would only hold the main thread.
  if (files.size() > kMaxEntries) return fail("bad_offer");
  auto real = check_local_path(ctx, dir);
  if (!real) return fail(real.error());
  const fs::path staging = fmx_staging_dir(*real, src);
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (const Item& item : files) {
    if (item.dir) continue;
    const auto rel = join_relative_path(item.path);
    if (!rel) continue;
    struct stat st {};
    if (::stat((staging / *rel).c_str(), &st) != 0) continue;
    const auto n = static_cast<std::uint64_t>(st.st_size);
    if (n == 0 || n > item.size) continue;
    bool replaced = false;
    for (auto& [path, length] : found) {
      if (path == item.path) {
        length = n;
        replaced = true;
      }
    }
    if (!replaced) found.emplace_back(item.path, n);
  }
  json::Writer w;
  w.begin_object();
  for (const auto& [path, length] : found) w.member(path, length);
  w.end_object();
  return std::move(w).take();
}

Result<FmRecv> fmx_recv_prepare(const transfer::FmContext& ctx, std::string_view dir, std::string_view src,
                                std::vector<Item> files, std::vector<std::uint64_t> at) {
  auto dest = check_local_path(ctx, dir);
  if (!dest) return fail(dest.error());
  if (files.empty() || files.size() > kMaxEntries || at.size() != files.size()) return fail("bad_offer");
  if (auto root = fmx_check_root(ctx, *dest, src, files); !root) return fail(root.error());
  // Every entry is judged where it will land, so that what the final check would refuse never travels.
  for (const Item& item : files) {
    const auto rel = join_relative_path(item.path);
    if (!rel) continue;  // refused as "bad_path" by the preparation
    const fs::path landing = *dest / *rel;
    if (transfer::fm_is_protected(ctx, landing)) return fail("protected");
    if (transfer::fm_is_startup_location(landing)) return fail("autostart");
  }
  std::uint64_t total = 0;
  std::uint64_t resumed = 0;
  for (std::size_t n = 0; n < files.size(); ++n) {
    total = saturating_add(total, files[n].size);
    resumed = saturating_add(resumed, at[n]);
  }
  if (total > kMaxBytes) return fail("too_large");
  const std::uint64_t needed = total > resumed ? total - resumed : 0;
  const bool room = ctx.mounts ? transfer::free_space_for_path(*dest, needed, *ctx.mounts)
                               : transfer::free_space_for_path(*dest, needed);
  if (!room) return fail("no_space");
  const fs::path staging = fmx_staging_dir(*dest, src);
  if (auto prepared = prepare_entries(ctx, staging, files, at); !prepared) return fail(prepared.error());
  FmRecv recv;
  recv.staging = staging;
  recv.dest = std::move(*dest);
  recv.files = std::move(files);
  recv.offsets = std::move(at);
  return recv;
}

void fmx_recv_store(FmX& fmx, std::uint32_t id, FmRecv recv) {
  log::info(kLog, "pliki: pobieranie {} do {} ({} pozycji)", id, util::utf8_lossy(recv.dest.native()),
            recv.files.size());
  std::optional<FmRecv> replaced;
  std::lock_guard lock(fmx.receives_mutex);
  auto [it, fresh] = fmx.receives.try_emplace(id);
  if (!fresh) replaced = std::move(it->second);
  it->second = std::move(recv);
}

Result<void> fmx_seg(FmX& fmx, std::uint32_t id, std::uint64_t index, std::uint64_t at) {
  std::lock_guard lock(fmx.receives_mutex);
  auto found = fmx.receives.find(id);
  if (found == fmx.receives.end()) return fail("unknown_offer");
  FmRecv& recv = found->second;
  if (index >= recv.files.size() || recv.files[index].dir || recv.offsets[index] != at) return fail("bad_offset");
  const auto rel = join_relative_path(recv.files[index].path);
  if (!rel) return fail("bad_path");
  const fs::path path = recv.staging / *rel;
  if (int err = transfer::injected_errno(fmx.fault, "mkdir", path.parent_path()); err != 0) return io_fail(err);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return io_fail(ec.value());
  auto fd = open_staged(fmx.fault, path, at, true);
  if (!fd) return fail(fd.error());
  // The segment still open, if any, is written out and closed without a check; its offsets stay advanced.
  recv.segment.reset();
  recv.segment.emplace(FmSegment{SegmentWriter(*fd, at, path, fmx.fault), static_cast<std::size_t>(index), {}});
  return {};
}

Result<void> fmx_recv_chunk(FmX& fmx, std::uint32_t id, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(fmx.receives_mutex);
  auto found = fmx.receives.find(id);
  if (found == fmx.receives.end()) return fail("unknown_offer");
  FmRecv& recv = found->second;
  if (!recv.segment) return fail("bad_offset");
  FmSegment& seg = *recv.segment;
  const std::uint64_t end = saturating_add(recv.offsets[seg.index], bytes.size());
  if (end > recv.files[seg.index].size) return fail("too_large");
  if (auto written = seg.writer.write(bytes); !written) return written;
  seg.sha.update(bytes);
  recv.offsets[seg.index] = end;
  return {};
}

Result<void> fmx_seg_end(FmX& fmx, std::uint32_t id, std::uint64_t at, std::string_view sha256) {
  std::lock_guard lock(fmx.receives_mutex);
  auto found = fmx.receives.find(id);
  if (found == fmx.receives.end()) return fail("unknown_offer");
  FmRecv& recv = found->second;
  if (!recv.segment) return fail("bad_offset");
  FmSegment seg = std::move(*recv.segment);
  recv.segment.reset();
  if (auto flushed = seg.writer.flush(); !flushed) {
    recv.offsets[seg.index] = at;
    return flushed;
  }
  const std::string digest = seg.sha.finish_hex();
  const std::size_t index = seg.index;
  { FmSegment closing = std::move(seg); }
  if (!digest.empty() && digest == util::to_lower(sha256)) return {};
  const auto rel = join_relative_path(recv.files[index].path);
  if (!rel) return fail("bad_path");
  if (auto fd = open_staged(transfer::FsFault{}, recv.staging / *rel, at, false)) ::close(*fd);
  recv.offsets[index] = at;
  return fail("checksum");
}

Result<FmRecv> fmx_recv_take(FmX& fmx, std::uint32_t id) {
  std::lock_guard lock(fmx.receives_mutex);
  auto found = fmx.receives.find(id);
  if (found == fmx.receives.end()) return fail("unknown_offer");
  const FmRecv& recv = found->second;
  for (std::size_t n = 0; n < recv.files.size(); ++n) {
    if (!recv.files[n].dir && recv.offsets[n] != recv.files[n].size) return fail("incomplete");
  }
  FmRecv taken = std::move(found->second);
  fmx.receives.erase(found);
  // Whatever the open segment buffered goes to disk before the move.
  taken.segment.reset();
  return taken;
}

std::vector<std::string> fmx_root_names(const std::vector<Item>& files) {
  std::vector<std::string> names;
  for (const Item& item : files) {
    std::string root = item.path.substr(0, item.path.find('/'));
    bool seen = false;
    for (const auto& n : names) seen = seen || n == root;
    if (!seen) names.push_back(std::move(root));
  }
  return names;
}

Result<std::vector<fs::path>> fmx_move_into_place(const transfer::FmContext& ctx, const std::vector<std::string>& names,
                                                  const fs::path& staging, const fs::path& dest) {
  std::vector<fs::path> staged;
  for (const auto& name : names) staged.push_back(staging / name);
  auto finals = transfer::unique_copy_into(staged, dest, ctx.fault);
  if (!finals) {
    const int err = finals.error().sys_errno;
    return err != 0 ? io_fail(err) : fail("io_error");
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto finding = transfer::fm_protected_check(ctx, *finals); !finding) {
    for (const auto& path : *finals) fs::remove_all(path, ec);
    return fail(finding.error());
  }
  return finals;
}

std::string fmx_recv_finish(FmX& fmx, std::uint32_t id, const std::vector<fs::path>& finals) {
  log::info(kLog, "pliki: pobieranie {} gotowe ({} pozycji)", id, finals.size());
  {
    std::lock_guard lock(fmx.revealable_mutex);
    fmx.revealable.insert(fmx.revealable.end(), finals.begin(), finals.end());
  }
  json::Writer w;
  w.begin_array();
  for (const auto& path : finals) w.value(util::utf8_lossy(path.native()));
  w.end_array();
  return std::move(w).take();
}

void fmx_recv_cancel(FmX& fmx, std::uint32_t id) {
  std::optional<FmRecv> dropped;
  std::lock_guard lock(fmx.receives_mutex);
  auto found = fmx.receives.find(id);
  if (found == fmx.receives.end()) return;
  dropped = std::move(found->second);
  fmx.receives.erase(found);
  dropped->segment.reset();
}

Result<void> fmx_discard(const transfer::FmContext& ctx, std::string_view dir, std::string_view src) {
  auto real = check_local_path(ctx, dir);
  if (!real) return fail(real.error());
  std::error_code ec;
  fs::remove_all(fmx_staging_dir(*real, src), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return io_fail(ec.value());
  return {};
}

}  // namespace pontra::fmx

namespace pontra::fmx {
namespace {

using commands::Answer;
using commands::Call;
using commands::key;
using commands::st;

// The receive id of a raw chunk: visible ASCII, an optional "+", decimal digits, at most 2^32-1.
std::optional<std::uint32_t> chunk_id(const ui::Invocation& inv) {
  const std::string* text = inv.header("x-id");
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The arguments of a begin, handed to the blocking job whole.
struct BeginArgs {
  transfer::FmContext ctx;
  std::string dir;
  std::string src;
  std::vector<Item> files;
  std::vector<std::uint64_t> at;
};

// The receive taken for its move, handed to the blocking job whole.
struct DoneArgs {
  transfer::FmContext ctx;
  std::vector<std::string> names;
  FmRecv recv;
};

}  // namespace

void register_fmx_receive_commands(commands::Registry& reg) {
  reg.sync("fmx_have", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("dir"), key<std::string>("src"), items("files"));
    if (!p) return p.error();
    auto& [state, dir, src, files] = *p;
    return commands::json_or_error(fmx_have(context_of(c, *state), dir, src, files));
  });
  reg.async_task("fmx_recv_begin", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::uint32_t>("id"), key<std::string>("dir"), key<std::string>("src"), items("files"),
                      key<std::vector<std::uint64_t>>("at"));
    if (!p) co_return p.error();
    auto args = std::make_shared<BeginArgs>();
    args->ctx = context_of(c, *std::get<0>(*p));
    const std::uint32_t id = std::get<1>(*p);
    args->dir = std::move(std::get<2>(*p));
    args->src = std::move(std::get<3>(*p));
    args->files = std::move(std::get<4>(*p));
    args->at = std::move(std::get<5>(*p));
    auto job = [args]() -> Result<FmRecv> {
      return fmx_recv_prepare(args->ctx, args->dir, args->src, std::move(args->files), std::move(args->at));
    };
    Result<FmRecv> prepared = fail("err.unknown");
    try {
      auto work = c.app().runtime()->spawn_blocking(std::move(job));
      prepared = co_await std::move(work);
    } catch (const std::exception& e) {
      prepared = fail(e.what());
    }
    if (!prepared) co_return Answer(std::move(prepared).error());
    fmx_recv_store(fmx_of(c), id, std::move(*prepared));
    co_return Answer::null();
  });
  reg.sync("fmx_seg", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("id"), key<std::uint64_t>("i"), key<std::uint64_t>("at"));
    if (!p) return p.error();
    auto& [id, index, at] = *p;
    return commands::null_or_error(fmx_seg(fmx_of(c), id, index, at));
  });
  reg.sync("fmx_recv_chunk", [](Call& c) -> Answer {
    auto raw = c.raw_request();
    if (!raw) return raw.error();
    const auto id = chunk_id(**raw);
    if (!id) return Answer::error("bad_body");
    const std::string& body = (*raw)->body;
    return commands::null_or_error(
        fmx_recv_chunk(fmx_of(c), *id, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  });
  reg.sync("fmx_seg_end", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("id"), key<std::uint64_t>("at"), key<std::string>("sha256"));
    if (!p) return p.error();
    auto& [id, at, sha] = *p;
    return commands::null_or_error(fmx_seg_end(fmx_of(c), id, at, sha));
  });
  reg.async_task("fmx_recv_done", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::uint32_t>("id"));
    if (!p) co_return p.error();
    const std::uint32_t id = std::get<1>(*p);
    auto taken = fmx_recv_take(fmx_of(c), id);
    if (!taken) co_return Answer(std::move(taken).error());
    auto args = std::make_shared<DoneArgs>();
    args->ctx = context_of(c, *std::get<0>(*p));
    args->names = fmx_root_names(taken->files);
    args->recv = std::move(*taken);
    auto job = [args]() -> Result<std::vector<fs::path>> {
      return fmx_move_into_place(args->ctx, args->names, args->recv.staging, args->recv.dest);
    };
    Result<std::vector<fs::path>> moved = fail("err.unknown");
    try {
      auto work = c.app().runtime()->spawn_blocking(std::move(job));
      moved = co_await std::move(work);
    } catch (const std::exception& e) {
      moved = fail(e.what());
    }
    if (!moved) co_return Answer(std::move(moved).error());
    co_return Answer::json_text(fmx_recv_finish(fmx_of(c), id, *moved));
  });
  reg.sync("fmx_recv_cancel", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("id"));
    if (!p) return p.error();
    fmx_recv_cancel(fmx_of(c), std::get<0>(*p));
    return Answer::null();
  });
  reg.sync("fmx_discard", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("dir"), key<std::string>("src"));
    if (!p) return p.error();
    auto& [state, dir, src] = *p;
    return commands::null_or_error(fmx_discard(context_of(c, *state), dir, src));
  });
}

}  // namespace pontra::fmx
