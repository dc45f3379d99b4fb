#include "shell/clipx/offers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/utf8.hpp"
#include "shell/clipx/text_image.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/ui/dialogs.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::clipx {
namespace fs = std::filesystem;
namespace {

Unexpected<Error> os_fail(int err) { return fail(std::generic_category().message(err), err); }


// The file list a read selects, under the lock the caller holds; nullptr when there is none.
template <class F>
auto with_files(ClipX& clip, std::optional<std::uint32_t> token, F f) {
  if (token) {
    std::lock_guard lock(clip.picks_mutex);
    auto found = clip.picks.find(*token);
    return f(found == clip.picks.end() || !found->second.files ? nullptr : &*found->second.files);
  }
  std::lock_guard lock(clip.current_mutex);
  return f(clip.current ? &*clip.current : nullptr);
}

}  // namespace

std::optional<std::pair<fs::path, fs::path>> split_root(const fs::path& root) {
  const std::string& text = root.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    // An inner "." is no component; a leading one of a relative path is.
    if (part == "." && !(parts.empty() && !absolute)) continue;
    parts.push_back(part);
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
  fs::path parent = absolute ? fs::path("/") : fs::path();
  for (std::size_t n = 0; n + 1 < parts.size(); ++n) parent /= std::string(parts[n]);
  return std::pair(std::move(parent), fs::path(std::string(parts.back())));
}

Result<void> walk_clip_files(const fs::path& base, const fs::path& rel, ClipWalk& walk) {
  return fmx::local_walk(base, rel, walk, fmx::LocalWalkRules{{}, "too_large", os_fail});
}

Result<ClipWalk> clipx_walk_roots(const std::vector<fs::path>& roots) {
  ClipWalk walk;
  for (const auto& root : roots) {
    auto split = split_root(root);
    if (!split) continue;
    if (auto walked = walk_clip_files(split->first, split->second, walk); !walked) return fail(walked.error());
  }
  return walk;
}

void clipx_store_current(ClipX& clip, std::vector<fs::path> paths) {
  if (paths.empty()) return;
  std::lock_guard lock(clip.current_mutex);
  if (clip.current && clip.current->paths == paths) return;
  clip.current.emplace();
  clip.current->paths = std::move(paths);
}

bool clipx_store_pick_files(ClipX& clip, std::uint32_t token, std::vector<fs::path> paths) {
  std::lock_guard lock(clip.picks_mutex);
  auto found = clip.picks.find(token);
  if (found == clip.picks.end()) return false;
  found->second.files.emplace();
  found->second.files->paths = std::move(paths);
  return true;
}

Result<std::string> clipx_read(ClipX& clip, std::optional<std::uint32_t> token, std::uint64_t i, std::uint64_t offset) {
  return with_files(clip, token, [&](ClipFiles* files) -> Result<std::string> {
    if (files == nullptr || i >= files->paths.size()) return fail("unknown_offer");
    auto read = fmx::read_regular_at(files->paths[i], offset);
    if (!read) return fail("read_error");
    std::string bytes = std::move(*read);
    if (offset == 0) files->hashes.erase(i);
    RunningHash& hash = files->hashes[i];
    if (hash.next == offset) {
      hash.sha.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      hash.next += bytes.size();
    }
    return bytes;
  });
}

Result<std::string> clipx_read_sha(ClipX& clip, std::optional<std::uint32_t> token, std::uint64_t i) {
  return with_files(clip, token, [&](ClipFiles* files) -> Result<std::string> {
    if (files == nullptr) return fail("unknown_offer");
    auto found = files->hashes.find(i);
    if (found == files->hashes.end()) return session::BlobDigest().finish_hex();
    std::string hex = found->second.sha.finish_hex();
    files->hashes.erase(found);
    return hex;
  });
}

void clipx_pick_free(ClipX& clip, std::uint32_t token) {
  std::lock_guard lock(clip.picks_mutex);
  clip.picks.erase(token);
}

std::vector<fs::path> clip_files_get() {
  namespace cb = platform::clipboard;
  auto service = cb::shared_service();
  if (!service) return {};
  auto uris = (*service)->file_uris();
  if (!uris) return {};
  std::vector<fs::path> out;
  out.reserve(uris->size());
  for (const auto& uri : *uris) out.push_back(cb::entry_to_path(uri));
  return out;
}

Result<void> clip_files_set(const std::vector<std::string>& paths) {
  namespace cb = platform::clipboard;
  auto service = cb::shared_service();
  if (!service) return fail(service.error().text);
  std::vector<fs::path> list(paths.begin(), paths.end());
  auto set = (*service)->set_files(list);
  if (!set) return fail(set.error().text);
  clipboard_owner_keep(std::move(*service));
  return {};
}

}  // namespace pontra::clipx

namespace pontra::app {

void on_clipx_drag(App& app, std::string_view label, const DragEvent& event) {
  commands::DragEvent out;
  switch (event.phase) {
    case DragPhase::over:
      return;
    case DragPhase::enter:
      if (event.paths.empty()) return;
      out.phase = commands::DragPhase::enter;
      break;
    case DragPhase::drop:
      if (event.paths.empty()) {
        out.phase = commands::DragPhase::leave;
        break;
      }
      out.phase = commands::DragPhase::drop;
      out.token = clipx::clipx_pick_paths(app.clipx(), {event.paths.begin(), event.paths.end()});
      break;
    case DragPhase::leave:
      out.phase = commands::DragPhase::leave;
      break;
  }
  if (ui::Shell* shell = app.shell()) shell->emit_to(std::string(label), "clipx-drag", commands::drag_event_json(out));
}

}  // namespace pontra::app

namespace pontra::clipx {
namespace {

using commands::Answer;
using commands::Call;
using commands::key;

// Runs `job` on the blocking pool; a job that throws answers its text.
template <class T, class F>
rt::Awaitable<Result<T>> pool_run(Call& c, F job) {
  Result<T> out = fail("err.unknown");
  try {
    auto work = c.app().runtime()->spawn_blocking(std::move(job));
    out = co_await std::move(work);
  } catch (const std::exception& e) {
    out = fail(e.what());
  }
  co_return out;
}

}  // namespace

void register_clipx_offer_commands(commands::Registry& reg) {
  reg.async_task("clipx_files", [](Call c) -> rt::Awaitable<Answer> {
    ClipX* clip = &c.app().clipx();
    auto job = []() -> Result<ClipWalk> { return clipx_walk_roots(clip_files_get()); };
    auto run = pool_run<ClipWalk>(c, std::move(job));
    Result<ClipWalk> walk = co_await std::move(run);
    if (!walk) co_return Answer(std::move(walk).error());
    clipx_store_current(*clip, std::move(walk->paths));
    co_return Answer::json_text(commands::local_file_list_json(walk->entries));
  });
  reg.async_task("clipx_pick", [](Call c) -> rt::Awaitable<Answer> {
    ClipX* clip = &c.app().clipx();
    auto job = []() -> Result<std::vector<fs::path>> {
      ui::FileDialogs* dialogs = ui::file_dialogs();
      if (dialogs == nullptr) return std::vector<fs::path>();
      auto chosen = dialogs->pick_files();
      if (!chosen) return std::vector<fs::path>();
      std::vector<fs::path> out;
      for (auto& p : *chosen) {
        if (!p.empty()) out.push_back(std::move(p));
      }
      return out;
    };
    auto run = pool_run<std::vector<fs::path>>(c, std::move(job));
    Result<std::vector<fs::path>> paths = co_await std::move(run);
    if (!paths) co_return Answer(std::move(paths).error());
    if (paths->empty()) co_return Answer::null();
    co_return Answer::value(json::Value(static_cast<std::uint64_t>(clipx_pick_paths(*clip, std::move(*paths)))));
  });
  reg.async_task("clipx_pick_list", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::uint32_t>("token"));
    if (!p) co_return p.error();
    const std::uint32_t token = std::get<0>(*p);
    ClipX* clip = &c.app().clipx();
    std::vector<fs::path> roots;
    {
      std::lock_guard lock(clip->picks_mutex);
      auto found = clip->picks.find(token);
      if (found == clip->picks.end()) co_return Answer::error("unknown_offer");
      roots = found->second.roots;
    }
    auto job = [roots = std::move(roots)]() -> Result<ClipWalk> { return clipx_walk_roots(roots); };
    auto run = pool_run<ClipWalk>(c, std::move(job));
    Result<ClipWalk> walk = co_await std::move(run);
    if (!walk) co_return Answer(std::move(walk).error());
    clipx_store_pick_files(*clip, token, std::move(walk->paths));
    co_return Answer::json_text(commands::local_file_list_json(walk->entries));
  });
  reg.sync("clipx_read", [](Call& c) -> Answer {
    auto p =
        c.obtain(key<std::uint64_t>("i"), key<std::uint64_t>("offset"), key<std::optional<std::uint32_t>>("token"));
    if (!p) return p.error();
    auto& [i, offset, token] = *p;
    auto bytes = clipx_read(c.app().clipx(), token, i, offset);
    if (!bytes) return Answer(std::move(bytes).error());
    return Answer::bytes(std::move(*bytes));
  });
  reg.sync("clipx_read_sha", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint64_t>("i"), key<std::optional<std::uint32_t>>("token"));
    if (!p) return p.error();
    auto& [i, token] = *p;
    auto hex = clipx_read_sha(c.app().clipx(), token, i);
    if (!hex) return Answer(std::move(hex).error());
    return Answer::value(json::Value(std::move(*hex)));
  });
  reg.sync("clipx_pick_free", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("token"));
    if (!p) return p.error();
    clipx_pick_free(c.app().clipx(), std::get<0>(*p));
    return Answer::null();
  });
}

}  // namespace pontra::clipx
