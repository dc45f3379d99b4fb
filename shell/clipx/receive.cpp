#include "shell/clipx/receive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/fs_checks.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/clipx/offers.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/fmx/glue.hpp"
#include "shell/fmx/listing.hpp"

namespace pontra::clipx {
namespace fs = std::filesystem;
namespace {

fs::path home_path() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home == '/' ? fs::path(home) : fs::path();
}

bool create_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec && fs::is_directory(dir, ec);
}

void remove_all_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

fs::path part_path(const fs::path& target) { return fs::path(target.native() + std::string(kPartSuffix)); }

std::string as_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

}  // namespace

Result<fs::path> clipx_base_dir(bool make_private) {
  const fs::path home = home_path();
  if (!home.empty()) {
    if (auto downloads = platform::xdg_user_dir("DOWNLOAD", home, platform::xdg_config_home(home))) {
      return *downloads / "Pontra";
    }
  }
  // Never a shared, predictable folder: the private one of this user.
  if (!make_private) {
    auto known = transfer::private_temp_known();
    if (!known) return fail("write_error");
    return *known / "Pontra";
  }
  auto user_dir = transfer::private_temp_dir();
  if (!user_dir) return fail(user_dir.error());
  return *user_dir / "Pontra";
}

std::string offer_folder_name(std::chrono::system_clock::time_point now, std::uint32_t id) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::time_t t = secs > 0 ? static_cast<std::time_t>(secs) : 0;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}-{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, id);
}

std::optional<std::uint64_t> header_number(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  for (char c : *text) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

Result<void> clipx_recv_begin(ClipX& clip, std::uint32_t id, const std::vector<fmx::Item>& items,
                              std::chrono::system_clock::time_point now) {
  // The file manager's own limit: a longer list would hold the main thread with its folders and names.
  if (items.size() > fmx::kMaxEntries) return fail("too_many");
  auto base = clipx_base_dir(true);
  if (!base) return fail("write_error");
  const fs::path dir = *base / offer_folder_name(now, id);
  std::uint64_t total = 0;
  for (const auto& item : items) total = fmx::saturating_add(total, item.size);
  if (!transfer::free_space_for_path(dir, total)) return fail("no_space");
  if (!create_folders(dir)) return fail("write_error");
  log::info(kClipxLog, "pliki: odbiór oferty {} do {} ({} pozycji)", id, as_text(dir), items.size());
  ClipRecv recv;
  recv.dir = dir;
  for (const auto& item : items) {
    auto rel = fmx::join_relative_path(item.path);
    if (!rel) return fail("bad_path");
    std::string top = rel->begin()->native();
    if (std::find(recv.tops.begin(), recv.tops.end(), top) == recv.tops.end()) recv.tops.push_back(std::move(top));
    if (item.dir && !create_folders(dir / *rel)) return fail("write_error");
  }
  for (const auto& item : items) {
    if (item.dir) continue;
    recv.files.insert_or_assign(item.i, ClipRecvFile{*fmx::join_relative_path(item.path), item.size, {}});
  }
  std::lock_guard lock(clip.receives_mutex);
  clip.receives.insert_or_assign(id, std::move(recv));
  return {};
}

Result<void> clipx_recv_chunk(ClipX& clip, std::uint32_t id, std::uint64_t i, std::span<const std::uint8_t> body) {
  std::lock_guard lock(clip.receives_mutex);
  auto recv = clip.receives.find(id);
  if (recv == clip.receives.end()) return fail("unknown_offer");
  auto file = recv->second.files.find(i);
  if (file == recv->second.files.end()) return fail("unknown_offer");
  const fs::path target = part_path(recv->second.dir / file->second.path);
  if (!create_folders(target.parent_path())) return fail("write_error");
  // Never through a link, and only a regular file: a link planted in the offer folder is not followed.
  util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return fail("write_error");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("write_error");
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (body.size() > file->second.size || length > file->second.size - body.size()) return fail("too_large");
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write_error");
    done += static_cast<std::size_t>(n);
  }
  file->second.sha.update(body);
  return {};
}

Result<void> clipx_recv_file_end(ClipX& clip, std::uint32_t id, std::uint64_t i, std::string_view sha256) {
  std::lock_guard lock(clip.receives_mutex);
  auto recv = clip.receives.find(id);
  if (recv == clip.receives.end()) return fail("unknown_offer");
  auto found = recv->second.files.find(i);
  if (found == recv->second.files.end()) return fail("unknown_offer");
  ClipRecvFile file = std::move(found->second);
  recv->second.files.erase(found);
  const bool equal = file.sha.finish_hex() == util::to_lower(sha256);
  log::info(kClipxLog, "pliki: oferta {} pozycja {} odebrana, sha256 {}", id, i, equal ? "zgodny" : "NIEZGODNY");
  const fs::path target = recv->second.dir / file.path;
  const fs::path part = part_path(target);
  if (!equal) {
    std::error_code ec;
    fs::remove(part, ec);
    ++recv->second.failed;
    return fail("checksum");
  }
  // The name is taken only now, so an interrupted receive leaves no truncated file under it. A file without
  // chunks is created here.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    if (errno != ENOENT || !create_folders(target.parent_path())) return fail("write_error");
    util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd.valid()) return fail("write_error");
  }
  return {};
}

Result<ClipDone> clipx_recv_take(ClipX& clip, std::uint32_t id) {
  ClipRecv recv;
  {
    std::lock_guard lock(clip.receives_mutex);
    auto found = clip.receives.find(id);
    if (found == clip.receives.end()) return fail("unknown_offer");
    recv = std::move(found->second);
    clip.receives.erase(found);
  }
  const std::uint64_t missing = recv.files.size() + recv.failed;
  if (missing > 0) {
    log::warn(kClipxLog, "pliki: oferta {} niekompletna - brak {} plików, usuwam", id, missing);
    remove_all_quietly(recv.dir);
    return fail("incomplete");
  }
  ClipDone done;
  done.dir = as_text(recv.dir);
  for (const auto& top : recv.tops) done.tops.push_back(as_text(recv.dir / top));
  return done;
}

void clipx_recv_cancel(ClipX& clip, std::uint32_t id) {
  std::lock_guard lock(clip.receives_mutex);
  auto found = clip.receives.find(id);
  if (found == clip.receives.end()) return;
  log::info(kClipxLog, "pliki: odbiór oferty {} przerwany - usuwam {}", id, as_text(found->second.dir));
  remove_all_quietly(found->second.dir);
  clip.receives.erase(found);
}

Result<fs::path> clipx_reveal_target(std::string_view dir) {
  const fs::path path{std::string(dir)};
  auto base = clipx_base_dir(false);
  if (!base) return fail("bad_path");
  auto p = path.begin();
  for (auto b = base->begin(); b != base->end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing "/" of the base
    if (p == path.end() || *p != *b) return fail("bad_path");
  }
  for (const auto& part : path) {
    if (part == "..") return fail("bad_path");
  }
  // Only folders are handed to the opener: it could run a received file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path.parent_path();
  return path;
}

}  // namespace pontra::clipx

namespace pontra::clipx {

void register_clipx_receive_commands(commands::Registry& reg) {
  using commands::Answer;
  using commands::Call;
  using commands::key;
  reg.sync("clipx_recv_begin", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("id"), fmx::items("files"));
    if (!p) return p.error();
    auto& [id, items] = *p;
    return commands::null_or_error(clipx_recv_begin(c.app().clipx(), id, items, c.context().clock->wall()));
  });
  reg.sync("clipx_recv_chunk", [](Call& c) -> Answer {
    auto raw = c.raw_request();
    if (!raw) return raw.error();
    const auto id = header_number((*raw)->header("x-id"));
    const auto i = header_number((*raw)->header("x-i"));
    if (!id || !i) return Answer::error("bad_body");
    const std::string& body = (*raw)->body;
    return commands::null_or_error(
        clipx_recv_chunk(c.app().clipx(), static_cast<std::uint32_t>(*id), *i,
                         std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  });
  reg.sync("clipx_recv_file_end", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("id"), key<std::uint64_t>("i"), key<std::string>("sha256"));
    if (!p) return p.error();
    auto& [id, i, sha] = *p;
    return commands::null_or_error(clipx_recv_file_end(c.app().clipx(), id, i, sha));
  });
  reg.async_task("clipx_recv_done", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::uint32_t>("id"));
    if (!p) co_return p.error();
    auto taken = clipx_recv_take(c.app().clipx(), std::get<0>(*p));
    if (!taken) co_return Answer(std::move(taken).error());
    auto done = std::make_shared<ClipDone>(std::move(*taken));
    Result<void> set = fail("err.unknown");
    try {
      auto work = c.app().runtime()->spawn_blocking([done]() { return clip_files_set(done->tops); });
      set = co_await std::move(work);
    } catch (const std::exception& e) {
      set = fail(e.what());
    }
    if (!set) co_return Answer(std::move(set).error());
    co_return Answer::value(json::Value(done->dir));
  });
  reg.sync("clipx_recv_cancel", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::uint32_t>("id"));
    if (!p) return p.error();
    clipx_recv_cancel(c.app().clipx(), std::get<0>(*p));
    return Answer::null();
  });
  reg.sync("clipx_reveal", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("dir"));
    if (!p) return p.error();
    auto target = clipx_reveal_target(std::get<0>(*p));
    if (!target) return Answer(std::move(target).error());
    return commands::null_or_error(fmx::fmx_open_folder(*target));
  });
}

}  // namespace pontra::clipx
