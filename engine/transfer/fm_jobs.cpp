#include "engine/transfer/fm_jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/transfer/pool_job.hpp"
#include "engine/transfer/records.hpp"
#include "engine/transfer/rel_path.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/dir_entries.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/text.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

std::string fm_io_error_code(const Error& error) {
  if (error.sys_errno == ENOTEMPTY || (error.sys_errno == 0 && error.message == "not_empty")) return "not_empty";
  return std::string(util::io_error_kind(error));
}

std::string fm_io_error_code(int sys_errno) { return fm_io_error_code(Error("", sys_errno)); }

Unexpected<Error> fm_io_fail(int sys_errno) { return fail(fm_io_error_code(sys_errno), sys_errno); }

bool fm_listing_order(const FmDirEntry& a, const FmDirEntry& b) {
  if (a.dir != b.dir) return a.dir;
  return util::to_lower(a.name) < util::to_lower(b.name);
}

namespace {

// Makes (when missing) and opens the folder `name` inside `dir` without following a link.
Result<util::UniqueFd> open_subdir(const FmContext& ctx, int dir, const fs::path& at, const std::string& name) {
  if (int err = injected_errno(ctx.fault, "mkdir", at); err != 0) return fm_io_fail(err);
  if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return fm_io_fail(errno);
  if (int err = injected_errno(ctx.fault, "open", at); err != 0) return fm_io_fail(err);
  util::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fm_io_fail(errno);
  return fd;
}

// The staging root or a staging folder: ours, a real folder, never a link planted in its place.
Result<util::UniqueFd> open_own_subdir(const FmContext& ctx, int dir, const fs::path& at, const std::string& name) {
  auto fd = open_subdir(ctx, dir, at, name);
  if (!fd) {
    if (fd.error().sys_errno == ELOOP || fd.error().sys_errno == ENOTDIR) return fail("access_denied", EACCES);
    return fd;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fm_io_fail(errno);
  if (st.st_uid != ::geteuid()) return fail("access_denied", EACCES);
  return fd;
}

// Opens the folder `name` in `dir`, never through a link, when it is a private folder of ours.
std::optional<util::UniqueFd> open_private_at(int dir, const std::string& name) {
  util::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return fd;
}

// The staging root of the target folder `canon`: "krv-fm" (made 0700 when missing) when it is a private folder of
// ours. Anything else under that name (a link, someone else's folder, one open to others) is left alone, and the
// root is a private "krv-fm.XXXXXX" of ours: one found from an earlier upload, so a retry finds what it staged,
// else a fresh one made by mkdtemp. A folder anyone may write cannot be kept from uploads.
Result<std::pair<fs::path, util::UniqueFd>> open_staging_root(const FmContext& ctx, int target, const fs::path& canon) {
  const std::string name(kFmStagingName);
  const auto path = canon / name;
  if (int err = injected_errno(ctx.fault, "mkdir", path); err != 0) return fm_io_fail(err);
  if (::mkdirat(target, name.c_str(), 0700) != 0 && errno != EEXIST) return fm_io_fail(errno);
  if (int err = injected_errno(ctx.fault, "open", path); err != 0) return fm_io_fail(err);
  if (auto fd = open_private_at(target, name)) return std::pair{path, std::move(*fd)};
  if (DIR* d = ::opendir(canon.c_str())) {
    std::optional<std::pair<fs::path, util::UniqueFd>> found;
    for (auto& e : util::collect_dir_entries(d)) {
      if (found || !fm_is_staging_fallback_name(e.name)) continue;
      if (auto fd = open_private_at(target, e.name)) found.emplace(canon / e.name, std::move(*fd));
    }
    ::closedir(d);
    if (found) return std::move(*found);
  }
  auto made = util::make_private_temp_dir(canon / (name + "."));
  if (!made) return fm_io_fail(made.error().sys_errno);
  auto fd = open_private_at(target, made->filename().native());
  if (!fd) return fail("access_denied", EACCES);
  return std::pair{*made, std::move(*fd)};
}

// Walks `rel`'s folders below `dir`, making the missing ones; the last one opened.
Result<util::UniqueFd> make_dirs_at(const FmContext& ctx, int dir, const fs::path& base, const fs::path& rel) {
  util::UniqueFd cur(::dup(dir));
  if (!cur.valid()) return fm_io_fail(errno);
  fs::path at = base;
  for (const auto& part : rel) {
    at /= part;
    auto next = open_subdir(ctx, cur.get(), at, part.native());
    if (!next) return next;
    cur = std::move(*next);
  }
  return cur;
}

}  // namespace

Result<FmStaged> fm_upload_prepare(const FmContext& ctx, const fs::path& folder,
                                   const std::vector<session::FileEntry>& entries, std::uint64_t total) {
  struct stat st {};
  if (injected_errno(ctx.fault, "stat", folder) != 0 || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("not_found");
  }
  // Nothing is staged into a folder the file manager may not write.
  if (fm_is_protected(ctx, folder)) return fail("protected");
  if (fm_is_startup_location(folder)) return fail("autostart");
  if (int err = injected_errno(ctx.fault, "canonical", folder); err != 0) return fm_io_fail(err);
  std::error_code ec;
  const auto canon = fm_strip_verbatim(fs::canonical(folder, ec));
  if (ec) return fm_io_fail(ec.value());
  if (fm_is_protected(ctx, canon)) return fail("protected");
  if (fm_is_startup_location(canon)) return fail("autostart");
  if (auto w = dir_writable(canon, ctx.fault); !w) return fail(fm_io_error_code(w.error()), w.error().sys_errno);

  // The staging root sits in the target folder, so the final move stays on one volume.
  util::UniqueFd target(::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.valid()) return fm_io_fail(errno);
  auto root = open_staging_root(ctx, target.get(), canon);
  if (!root) return fail(root.error());
  const auto& root_path = root->first;
  fm_purge_stale(root_path);

  const auto staging = fm_stage_path(root_path, canon, entries);
  auto stage = open_own_subdir(ctx, root->second.get(), staging, staging.filename().native());
  if (!stage) return fail(stage.error());

  for (const auto& e : entries) {
    const auto rel = rel_path_check(e.path);
    if (!rel) return fail("bad_path");
    if (e.dir) {
      if (auto made = make_dirs_at(ctx, stage->get(), staging, *rel); !made) return fail(made.error());
      continue;
    }
    if (e.size != 0) continue;  // the blob receiver writes it
    auto parent = make_dirs_at(ctx, stage->get(), staging, rel->parent_path());
    if (!parent) return fail(parent.error());
    const auto file = staging / *rel;
    if (int err = injected_errno(ctx.fault, "open", file); err != 0) return fm_io_fail(err);
    util::UniqueFd fd(
        ::openat(parent->get(), rel->filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return fm_io_fail(errno);
  }

  FmStaged out{staging, upload_have_offsets(entries, staging)};
  const auto staged = std::accumulate(out.have.begin(), out.have.end(), std::uint64_t{0});
  const auto missing = total > staged ? total - staged : 0;
  const auto mounts = ctx.mounts ? *ctx.mounts : system_mounts();
  if (!free_space_for_path(staging, missing, mounts) || !free_space_for_path(canon, total, mounts)) {
    return fail("no_space");
  }
  return out;
}

Result<std::vector<fs::path>> fm_sources_check(const FmContext& ctx, const std::vector<std::string>& paths) {
  std::vector<fs::path> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto resolved = fm_source_check(ctx, p);
    if (!resolved) return fail(resolved.error());
    out.push_back(std::move(*resolved));
  }
  return out;
}

Result<FmListing> fm_list_blocking(const FmContext& ctx, std::string_view path) {
  if (path.empty()) return fm_named_places(ctx);
  auto folder = fm_resolve_path(ctx, path);
  if (!folder) return fail(folder.error());
  return fm_list_dir(ctx, *folder);
}

Result<FmPathsChecked> fm_paths_check_blocking(const FmContext& ctx, std::string_view source, std::string_view name) {
  auto from = fm_source_check(ctx, source);
  if (!from) return fail(from.error());
  auto to = fm_target_check(ctx, *from, name);
  if (!to) return fail(to.error());
  return FmPathsChecked{std::move(*from), std::move(*to)};
}

Result<void> fm_delete_blocking(const FmContext& ctx, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto r = fm_delete(ctx, fs::path(p)); !r) return r;
  }
  return {};
}

template <class T>
rt::Awaitable<Result<T>> fm_run_job(rt::BlockingPool& pool, std::function<Result<T>()> op) {
  auto out = co_await clip_job(pool, std::move(op));
  if (!out) co_return fail("io_error");
  co_return std::move(*out);
}

template rt::Awaitable<Result<void>> fm_run_job(rt::BlockingPool&, std::function<Result<void>()>);
template rt::Awaitable<Result<fs::path>> fm_run_job(rt::BlockingPool&, std::function<Result<fs::path>()>);
template rt::Awaitable<Result<FmStaged>> fm_run_job(rt::BlockingPool&, std::function<Result<FmStaged>()>);
template rt::Awaitable<Result<FmListing>> fm_run_job(rt::BlockingPool&, std::function<Result<FmListing>()>);
template rt::Awaitable<Result<FmPathsChecked>> fm_run_job(rt::BlockingPool&, std::function<Result<FmPathsChecked>()>);
template rt::Awaitable<Result<FmCollection>> fm_run_job(rt::BlockingPool&, std::function<Result<FmCollection>()>);
template rt::Awaitable<Result<std::vector<fs::path>>> fm_run_job(rt::BlockingPool&,
                                                                 std::function<Result<std::vector<fs::path>>()>);

namespace {

// The outcome of an operation whose caller has no use for the path it gives back.
Result<void> fm_path_dropped(const Result<fs::path>& done) {
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

rt::Awaitable<Result<FmStaged>> fm_upload_prepare_job(rt::BlockingPool& pool, FmContext ctx, fs::path folder,
                                                      std::vector<session::FileEntry> entries, std::uint64_t total) {
  std::function<Result<FmStaged>()> op = [ctx = std::move(ctx), folder = std::move(folder),
                                          entries = std::move(entries),
                                          total] { return fm_upload_prepare(ctx, folder, entries, total); };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<std::vector<fs::path>>> fm_sources_check_job(rt::BlockingPool& pool, FmContext ctx,
                                                                  std::vector<std::string> paths) {
  std::function<Result<std::vector<fs::path>>()> op = [ctx = std::move(ctx), paths = std::move(paths)] {
    return fm_sources_check(ctx, paths);
  };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<FmListing>> fm_list_job(rt::BlockingPool& pool, FmContext ctx, std::string path) {
  std::function<Result<FmListing>()> op = [ctx = std::move(ctx), path = std::move(path)] {
    return fm_list_blocking(ctx, path);
  };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<fs::path>> fm_resolve_job(rt::BlockingPool& pool, FmContext ctx, std::string path) {
  std::function<Result<fs::path>()> op = [ctx = std::move(ctx), path = std::move(path)] {
    return fm_resolve_path(ctx, path);
  };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<void>> fm_rename_job(rt::BlockingPool& pool, FmContext ctx, std::string path, std::string name) {
  std::function<Result<void>()> op = [ctx = std::move(ctx), path = std::move(path), name = std::move(name)] {
    return fm_path_dropped(fm_rename(ctx, fs::path(path), name));
  };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<void>> fm_mkdir_job(rt::BlockingPool& pool, FmContext ctx, std::string folder, std::string name) {
  std::function<Result<void>()> op = [ctx = std::move(ctx), folder = std::move(folder), name = std::move(name)] {
    return fm_path_dropped(fm_mkdir(ctx, fs::path(folder), name));
  };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<FmPathsChecked>> fm_paths_check_job(rt::BlockingPool& pool, FmContext ctx, std::string path,
                                                         std::string name) {
  std::function<Result<FmPathsChecked>()> op = [ctx = std::move(ctx), path = std::move(path), name = std::move(name)] {
    return fm_paths_check_blocking(ctx, path, name);
  };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<void>> fm_delete_job(rt::BlockingPool& pool, FmContext ctx, std::vector<std::string> paths) {
  std::function<Result<void>()> op = [ctx = std::move(ctx), paths = std::move(paths)] {
    return fm_delete_blocking(ctx, paths);
  };
  return fm_run_job(pool, std::move(op));
}

rt::Awaitable<Result<FmCollection>> fm_collect_job(rt::BlockingPool& pool, FmContext ctx, fs::path path) {
  std::function<Result<FmCollection>()> op = [ctx = std::move(ctx), path = std::move(path)] {
    return fm_collect_download(ctx, path);
  };
  return fm_run_job(pool, std::move(op));
}

}  // namespace pontra::transfer
