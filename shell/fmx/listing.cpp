#include "shell/fmx/listing.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <thread>
#include <utility>

#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/dir_entries.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/fmx/glue.hpp"
#include "shell/fmx/io.hpp"

namespace pontra::fmx {
namespace fs = std::filesystem;
namespace {

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return fs::path(pw->pw_dir);
  return {};
}

void add_place(commands::DirListing& out, std::string_view name, const fs::path& folder) {
  if (folder.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string path = util::utf8_lossy(folder.native());
  for (const auto& e : out.entries) {
    if (e.path == path) return;
  }
  out.entries.push_back({std::string(name), path, true, 0, 0, false, false});
}

std::uint64_t mtime_of(const struct stat& st) {
  return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

}  // namespace

commands::DirListing fmx_places() {
  commands::DirListing out;
  const fs::path home = home_folder();
  add_place(out, "home", home);
  if (!home.empty()) {
    const fs::path config = platform::xdg_config_home(home);
    const std::pair<std::string_view, std::string_view> xdg[] = {
        {"desktop", "DESKTOP"}, {"documents", "DOCUMENTS"}, {"downloads", "DOWNLOAD"}};
    for (const auto& [name, key] : xdg) {
      if (auto folder = platform::xdg_user_dir(key, home, config)) add_place(out, name, *folder);
    }
  }
  add_place(out, "/", "/");
  return out;
}

Result<commands::DirListing> fmx_list_dir(const transfer::FmContext& ctx, std::string_view path) {
  auto real = check_local_path(ctx, path);
  if (!real) return fail(real.error());
  DIR* d = ::opendir(real->c_str());
  if (d == nullptr) return io_fail(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  commands::DirListing out;
  out.path = util::utf8_lossy(real->native());
  out.parent = real->has_relative_path() ? util::utf8_lossy(real->parent_path().native()) : std::string();
  for (const auto& listed : util::collect_dir_entries(d)) {
    const std::string_view raw = listed.name;
    if (out.entries.size() >= kListMaxEntries) {
      out.more = true;
      break;
    }
    if (raw.starts_with(kStagingPrefix)) continue;
    const fs::path full = *real / fs::path(std::string(raw));
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) continue;
    commands::FmDirEntry entry;
    entry.name = util::utf8_lossy(raw);
    entry.path = util::utf8_lossy(full.native());
    entry.dir = S_ISDIR(st.st_mode);
    entry.size = entry.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    entry.mtime = mtime_of(st);
    entry.hidden = raw.starts_with('.');
    entry.prot = transfer::fm_is_protected(ctx, full);
    if (!entry.prot) {
      std::error_code ec;
      const fs::path canon = fs::canonical(full, ec);
      entry.prot = !ec && transfer::fm_is_protected(ctx, canon);
    }
    out.entries.push_back(std::move(entry));
  }
  transfer::fm_sort_listing(out.entries);
  return out;
}

Result<fs::path> fmx_reveal_folder(FmX& fmx, std::string_view path) {
  bool known = false;
  {
    std::lock_guard lock(fmx.revealable_mutex);
    for (const auto& p : fmx.revealable) known = known || p.native() == path;
  }
  if (!known) return fail("bad_path");
  const fs::path target{std::string(path)};
  return target.has_relative_path() ? target.parent_path() : target;
}

Result<void> fmx_open_folder(const fs::path& folder) {
  util::ChildSpec spec;
  spec.argv = {"xdg-open", folder.native()};
  spec.in = util::ChildStdio::inherit;
  auto child = util::ChildProcess::start(spec);
  if (!child && child.error().sys_errno == ENOENT) return fail("no_opener", ENOENT);
  if (!child) return fail(child.error());
  // Nobody waits for the file manager; a thread of its own reaps the child when it ends.
  std::thread([child = std::move(*child)]() mutable { child.wait(); }).detach();
  return {};
}

}  // namespace pontra::fmx

namespace pontra::fmx {

void register_fmx_listing_commands(commands::Registry& reg) {
  using commands::Answer;
  using commands::Call;
  using commands::key;
  using commands::st;
  reg.async_task("fmx_list", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("path"));
    if (!p) co_return p.error();
    auto path = std::make_shared<std::string>(std::move(std::get<1>(*p)));
    if (path->empty()) co_return Answer::json_text(commands::dir_listing_json(fmx_places()));
    auto ctx = std::make_shared<transfer::FmContext>(context_of(c, *std::get<0>(*p)));
    auto job = [ctx, path]() { return fmx_list_dir(*ctx, *path); };
    Result<commands::DirListing> listed = fail("err.unknown");
    try {
      auto work = c.app().runtime()->spawn_blocking(std::move(job));
      listed = co_await std::move(work);
    } catch (const std::exception& e) {
      listed = fail(e.what());
    }
    if (!listed) co_return Answer(std::move(listed).error());
    co_return Answer::json_text(commands::dir_listing_json(*listed));
  });
  reg.sync("fmx_reveal", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("path"));
    if (!p) return p.error();
    auto folder = fmx_reveal_folder(fmx_of(c), std::get<0>(*p));
    if (!folder) return Answer(std::move(folder).error());
    return commands::null_or_error(fmx_open_folder(*folder));
  });
}

}  // namespace pontra::fmx
