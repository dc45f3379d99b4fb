#include "shell/fmx/send.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/dir_entries.hpp"
#include "engine/util/utf8.hpp"
#include "shell/core/clipx_state.hpp"
#include "shell/fmx/glue.hpp"
#include "shell/fmx/io.hpp"

namespace pontra::fmx {
namespace fs = std::filesystem;
namespace {

Result<std::vector<std::string>> folder_names(const fs::path& folder, Unexpected<Error> (*os_error)(int)) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return os_error(errno);
  std::vector<std::string> names;
  for (auto& e : util::collect_dir_entries(d)) names.push_back(std::move(e.name));
  ::closedir(d);
  // char_traits<char> compares as unsigned bytes, a prefix first.
  std::sort(names.begin(), names.end());
  return names;
}

std::string entry_text(const fs::path& rel) {
  std::string text = util::utf8_lossy(rel.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

Result<void> local_walk(const fs::path& base, const fs::path& rel, FmWalk& walk, const LocalWalkRules& rules) {
  const auto os_error = rules.os_error != nullptr ? rules.os_error : io_fail;
  const fs::path full = base / rel;
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode) || (rules.skip && rules.skip(full))) return {};
  if (walk.entries.size() >= kMaxEntries) return fail(std::string(rules.too_many));
  const auto index = static_cast<std::uint64_t>(walk.entries.size());
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    walk.total = saturating_add(walk.total, size);
    if (walk.total > kMaxBytes) return fail("too_large");
    walk.entries.push_back({index, entry_text(rel), size, false});
    walk.paths.push_back(full);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  walk.entries.push_back({index, entry_text(rel), 0, true});
  walk.paths.push_back(full);
  auto names = folder_names(full, os_error);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    if (auto walked = local_walk(base, rel / name, walk, rules); !walked) return walked;
  }
  return {};
}

Result<void> fmx_walk(const transfer::FmContext& ctx, const fs::path& base, const fs::path& rel, FmWalk& walk) {
  const LocalWalkRules rules{[&ctx](const fs::path& p) { return transfer::fm_is_protected(ctx, p); }, "too_many",
                             io_fail};
  return local_walk(base, rel, walk, rules);
}

Result<FmWalk> fmx_send_walk(const transfer::FmContext& ctx, const std::vector<std::string>& paths) {
  FmWalk walk;
  for (const auto& text : paths) {
    auto real = check_local_path(ctx, text);
    if (!real) return fail(real.error());
    const fs::path name = real->filename();
    if (name.empty()) return fail("bad_path");
    if (auto walked = fmx_walk(ctx, real->parent_path(), name, walk); !walked) return fail(walked.error());
  }
  if (walk.entries.empty()) return fail("nothing");
  return walk;
}

commands::PickResult fmx_send_store(FmX& fmx, FmWalk walk) {
  const std::uint32_t token = fmx.next_send.fetch_add(1, std::memory_order_relaxed) + 1;
  FmSendSet set;
  set.paths = std::move(walk.paths);
  {
    std::lock_guard lock(fmx.sends_mutex);
    fmx.sends.insert_or_assign(token, std::move(set));
  }
  return commands::PickResult{token, std::move(walk.entries)};
}

namespace {

// The regular file at `path` opened for reading, never through a link.
Result<util::UniqueFd> open_regular(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return io_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
  if (!S_ISREG(st.st_mode)) return io_fail(EINVAL);
  return fd;
}

Result<std::string> read_block_at(int fd, std::uint64_t offset) {
  std::string bytes(kReadMaxBytes, '\0');
  ssize_t n = -1;
  do {
    n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return io_fail(errno);
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace

Result<std::string> read_regular_at(const fs::path& path, std::uint64_t offset) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  return read_block_at(fd->get(), offset);
}

Result<std::string> fmx_read(FmX& fmx, std::uint32_t token, std::uint64_t index, std::uint64_t offset, bool first) {
  std::lock_guard lock(fmx.sends_mutex);
  auto found = fmx.sends.find(token);
  if (found == fmx.sends.end() || index >= found->second.paths.size()) return fail("unknown_offer");
  FmSendSet& set = found->second;
  const fs::path& path = set.paths[index];
  if (int err = transfer::injected_errno(fmx.fault, "read", path); err != 0) return io_fail(err);
  if (first) {
    // A new segment opens the file again; its later reads use that descriptor.
    set.open_index.reset();
    set.open_fd.reset();
    auto fd = open_regular(path);
    if (!fd) return fail(fd.error());
    set.open_index = index;
    set.open_fd = std::move(*fd);
  }
  auto read = set.open_index == index ? read_block_at(set.open_fd.get(), offset) : read_regular_at(path, offset);
  if (!read) return read;
  std::string bytes = std::move(*read);
  if (first) set.segments.insert_or_assign(index, SegmentHash{offset, {}});
  auto seg = set.segments.find(index);
  if (seg == set.segments.end() || seg->second.next != offset) return fail("bad_offset");
  seg->second.sha.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  seg->second.next += bytes.size();
  return bytes;
}

Result<std::string> fmx_read_sha(FmX& fmx, std::uint32_t token, std::uint64_t index) {
  std::lock_guard lock(fmx.sends_mutex);
  auto found = fmx.sends.find(token);
  if (found == fmx.sends.end()) return fail("unknown_offer");
  auto seg = found->second.segments.find(index);
  if (seg == found->second.segments.end()) return fail("bad_offset");
  std::string hex = seg->second.sha.finish_hex();
  found->second.segments.erase(seg);
  if (found->second.open_index == index) {
    found->second.open_index.reset();
    found->second.open_fd.reset();
  }
  return hex;
}

void fmx_send_free(FmX& fmx, std::uint32_t token) {
  std::lock_guard lock(fmx.sends_mutex);
  fmx.sends.erase(token);
}

}  // namespace pontra::fmx

namespace pontra::fmx {
namespace {

using commands::Answer;
using commands::Call;
using commands::key;
using commands::st;

struct SendArgs {
  transfer::FmContext ctx;
  std::vector<std::string> paths;
};

rt::Awaitable<Answer> register_send(Call& c, std::shared_ptr<SendArgs> args) {
  FmX* fmx = &fmx_of(c);
  auto job = [args, fmx]() -> Result<commands::PickResult> {
    auto walk = fmx_send_walk(args->ctx, args->paths);
    if (!walk) return fail(walk.error());
    return fmx_send_store(*fmx, std::move(*walk));
  };
  Result<commands::PickResult> stored = fail("err.unknown");
  try {
    auto work = c.app().runtime()->spawn_blocking(std::move(job));
    stored = co_await std::move(work);
  } catch (const std::exception& e) {
    stored = fail(e.what());
  }
  if (!stored) co_return Answer(std::move(stored).error());
  co_return Answer::json_text(commands::pick_result_json(*stored));
}

}  // namespace

void register_fmx_send_commands(commands::Registry& reg) {
  reg.async_task("fmx_send_pick", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::uint32_t>("pick"));
    if (!p) co_return p.error();
    auto pick = clipx::clipx_take_pick(c.app().clipx(), std::get<1>(*p));
    if (!pick) co_return Answer::error("unknown_offer");
    auto args = std::make_shared<SendArgs>();
    args->ctx = context_of(c, *std::get<0>(*p));
    for (const auto& root : pick->roots) args->paths.push_back(util::utf8_lossy(root.native()));
    auto answer = register_send(c, args);
    co_return co_await std::move(answer);
  });
  reg.async_task("fmx_send_begin", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::vector<std::string>>("paths"));
    if (!p) co_return p.error();
    auto args = std::make_shared<SendArgs>();
    args->ctx = context_of(c, *std::get<0>(*p));
    args->paths = std::move(std::get<1>(*p));
    auto answer = register_send(c, args);
    co_return co_await std::move(answer);
  });
  reg.sync("fmx_read", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("token"), key<std::uint64_t>("i"), key<std::uint64_t>("offset"),
                      key<bool>("first"));
    if (!p) return p.error();
    auto& [token, index, offset, first] = *p;
    auto bytes = fmx_read(fmx_of(c), token, index, offset, first);
    if (!bytes) return Answer(std::move(bytes).error());
    return Answer::bytes(std::move(*bytes));
  });
  reg.sync("fmx_read_sha", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("token"), key<std::uint64_t>("i"));
    if (!p) return p.error();
    auto& [token, index] = *p;
    auto hex = fmx_read_sha(fmx_of(c), token, index);
    if (!hex) return Answer(std::move(hex).error());
    return Answer::value(json::Value(std::move(*hex)));
  });
  reg.sync("fmx_send_free", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("token"));
    if (!p) return p.error();
    fmx_send_free(fmx_of(c), std::get<0>(*p));
    return Answer::null();
  });
}

}  // namespace pontra::fmx
