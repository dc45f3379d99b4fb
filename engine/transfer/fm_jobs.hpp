#pragma once

// The file manager's blocking jobs: each host file operation runs once on the blocking pool while its request
// task waits; the codes its I/O errors become; the preparation of an upload's staging folder; the listing order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/fm_ops.hpp"
#include "engine/util/result.hpp"

namespace pontra::transfer {

// "not_found", "access_denied", "exists", "not_empty", "no_space" or "io_error" (EROFS, EDQUOT, EIO, ...). An
// error without errno counts by its message when that is one of these codes.
std::string fm_io_error_code(const Error& error);
std::string fm_io_error_code(int sys_errno);
// A failure carrying the file-manager code of `sys_errno` and the number itself.
Unexpected<Error> fm_io_fail(int sys_errno);

// Whether `a` comes before `b` in a listing: folders first, then the lower-cased names byte by byte.
bool fm_listing_order(const FmDirEntry& a, const FmDirEntry& b);

// The staging folder of an upload and what it holds of each entry already.
struct FmStaged {
  std::filesystem::path staging;
  std::vector<std::uint64_t> have;
};

// Readies `folder`/krv-fm/<stage> for an upload of `entries` (`total` bytes): folders and empty files are made,
// a retry finds what the first attempt staged. "not_found" unless `folder` is a folder; "protected" or
// "autostart" for such a folder; "access_denied" for a staging root that is a link or someone else's; "bad_path"
// for an entry's path; "no_space" without room in either volume.
Result<FmStaged> fm_upload_prepare(const FmContext& ctx, const std::filesystem::path& folder,
                                   const std::vector<session::FileEntry>& entries, std::uint64_t total);

// The resolved source and the target of a rename.
struct FmPathsChecked {
  std::filesystem::path source;
  std::filesystem::path target;
};

Result<std::vector<std::filesystem::path>> fm_sources_check(const FmContext& ctx,
                                                            const std::vector<std::string>& paths);
// Empty text: the named places; otherwise the resolved folder's listing.
Result<FmListing> fm_list_blocking(const FmContext& ctx, std::string_view path);
Result<FmPathsChecked> fm_paths_check_blocking(const FmContext& ctx, std::string_view source, std::string_view name);
// Stops at the first failure; paths deleted before it stay deleted.
Result<void> fm_delete_blocking(const FmContext& ctx, const std::vector<std::string>& paths);

// Runs `op` once on `pool`. Its code comes back unchanged; a job that throws or is dropped gives "io_error". The
// awaiting task's cancellation still ends the wait.
template <class T>
rt::Awaitable<Result<T>> fm_run_job(rt::BlockingPool& pool, std::function<Result<T>()> op);

// Each job owns its inputs.
rt::Awaitable<Result<FmStaged>> fm_upload_prepare_job(rt::BlockingPool& pool, FmContext ctx,
                                                      std::filesystem::path folder,
                                                      std::vector<session::FileEntry> entries, std::uint64_t total);
rt::Awaitable<Result<std::vector<std::filesystem::path>>> fm_sources_check_job(rt::BlockingPool& pool, FmContext ctx,
                                                                               std::vector<std::string> paths);
rt::Awaitable<Result<FmListing>> fm_list_job(rt::BlockingPool& pool, FmContext ctx, std::string path);
rt::Awaitable<Result<std::filesystem::path>> fm_resolve_job(rt::BlockingPool& pool, FmContext ctx, std::string path);
rt::Awaitable<Result<void>> fm_rename_job(rt::BlockingPool& pool, FmContext ctx, std::string path, std::string name);
rt::Awaitable<Result<void>> fm_mkdir_job(rt::BlockingPool& pool, FmContext ctx, std::string folder, std::string name);
rt::Awaitable<Result<FmPathsChecked>> fm_paths_check_job(rt::BlockingPool& pool, FmContext ctx, std::string path,
                                                         std::string name);
rt::Awaitable<Result<void>> fm_delete_job(rt::BlockingPool& pool, FmContext ctx, std::vector<std::string> paths);
rt::Awaitable<Result<FmCollection>> fm_collect_job(rt::BlockingPool& pool, FmContext ctx, std::filesystem::path path);

}  // namespace pontra::transfer
