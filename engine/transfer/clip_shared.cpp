#include "engine/transfer/clip_shared.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/timer.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/siphash.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::transfer {

ClipShared::ClipShared(std::string session_id, std::shared_ptr<platform::Platform> platform_handle,
                       std::shared_ptr<session::PermSlot> perm_slot, rt::Sender<session::SessionToHost> host)
    : session(std::move(session_id)),
      platform(std::move(platform_handle)),
      perm(std::move(perm_slot)),
      to_host(std::move(host)) {}

void clip_policy_set(ClipShared& clip, ClipPolicy policy) {
  std::lock_guard lock(clip.policy_mu);
  clip.policy = policy;
}

ClipPolicy clip_policy(const ClipShared& clip) {
  std::lock_guard lock(clip.policy_mu);
  return clip.policy;
}

std::uint32_t clip_take_id(ClipShared& clip) { return clip.next_id.fetch_add(1, std::memory_order_relaxed); }

void clip_record_push(ClipShared& clip, PendingRecord record) {
  std::lock_guard lock(clip.records_mu);
  clip.records.push_back(std::move(record));
}

std::vector<PendingRecord> clip_records_take(ClipShared& clip) {
  std::lock_guard lock(clip.records_mu);
  return std::exchange(clip.records, {});
}

bool is_pending_upload_marker(const session::FileEntry& e) {
  return e.i == kPendingUploadMarker && e.path.empty() && e.size == 0 && !e.dir;
}

rt::TimePoint BlobPacing::now() const { return rt::SteadyClock::now(); }

rt::Awaitable<void> BlobPacing::sleep(rt::Duration d) { co_await rt::sleep_for(d); }

std::uint64_t clip_wall_ms(const ClipShared& clip) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clip.clock->wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

session::Perm clip_perm_snapshot(const ClipShared& clip) {
  if (!clip.perm) return session::Perm{};
  return clip.perm->copy().value_or(session::Perm{});
}

bool clip_busy(ClipShared& clip) {
  if (clip.blobs_in.load(std::memory_order_acquire) != 0) return true;
  return clip.incoming.with([](auto& m) { return !m.empty(); });
}

void transfer_event_emit(const ClipShared& clip, std::uint32_t id, std::string_view dir, std::string_view kind,
                         std::vector<std::pair<std::string, std::uint64_t>> files, std::uint64_t done,
                         std::uint64_t total, std::string_view state) {
  session::to_host::Transfer ev;
  ev.session = clip.session;
  ev.direction = std::string(dir);
  ev.kind = std::string(kind);
  ev.files = std::move(files);
  ev.state = std::string(state);
  ev.done = done;
  ev.total = total;
  ev.id = id;
  (void)clip.to_host.send(std::move(ev));
}

std::uint32_t clip_done_send(ClipShared& clip, std::string_view dir, std::string_view kind, std::uint64_t amount) {
  const auto id = clip_take_id(clip);
  // Keys in byte order, as the journal writes them.
  json::Object rec;
  rec.emplace_back("dir", json::Value(std::string(dir)));
  rec.emplace_back("done", json::Value(amount));
  rec.emplace_back("id", json::Value(id));
  rec.emplace_back("kind", json::Value(std::string(kind)));
  rec.emplace_back("state", json::Value(std::string("done")));
  rec.emplace_back("total", json::Value(amount));
  clip_record_push(clip, PendingRecord{clip_wall_ms(clip), json::Value(std::move(rec))});
  transfer_event_emit(clip, id, dir, kind, {}, amount, amount, "done");
  return id;
}

void clip_progress_add(ClipShared& clip, std::uint32_t offer, std::uint64_t bytes) {
  const auto now = clip.clock->now();
  std::optional<std::pair<std::uint64_t, std::uint64_t>> emit;  // done, total
  clip.incoming.with([&](auto& m) {
    auto it = m.find(offer);
    if (it == m.end()) return;
    auto& o = it->second;
    o.received += bytes;
    // A clock that went backwards counts as too soon.
    if (o.last_progress && (now < *o.last_progress || now - *o.last_progress < std::chrono::milliseconds(250))) return;
    o.last_progress = now;
    emit.emplace(o.received, o.total);
  });
  if (emit) transfer_event_emit(clip, offer, "to_host", "files", {}, emit->first, emit->second, "progress");
}

void clip_request_answer(ClipShared& clip, std::uint32_t id, bool allow) {
  auto sender = clip.answers.with([&](auto& m) -> std::optional<rt::OneshotSender<bool>> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    auto s = std::move(it->second);
    m.erase(it);
    return s;
  });
  if (sender) (void)sender->send(allow);
}

void clip_fingerprint_refresh(ClipShared& clip) {
  if (!clip.platform) return;
  clip.last_files.set(clip.platform->clipboard_files());
  auto image = clip.platform->clipboard_image();
  clip.last_image.set(image ? std::optional<std::uint64_t>(clip_fingerprint(image->width, image->height, image->bytes))
                            : std::nullopt);
}

namespace {

constexpr std::size_t kSampleBytes = 4096;
constexpr std::size_t kSkipBytes = 24576;

}  // namespace

std::uint64_t clip_fingerprint(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
  util::SipHasher h(0, 0, 1, 3);
  h.write_u64(width);
  h.write_u64(height);
  h.write_u64(bytes.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < bytes.size()) {
    if (!first) {
      if (bytes.size() - pos <= kSkipBytes) break;
      pos += kSkipBytes;
    }
    first = false;
    const auto n = std::min(kSampleBytes, bytes.size() - pos);
    h.write_u64(n);
    h.write(bytes.subspan(pos, n));
    pos += n;
  }
  return h.finish();
}

namespace {

struct TempMemo {
  std::mutex mu;
  // Per (tmp, runtime folder): the folder given last.
  std::map<std::pair<std::string, std::string>, std::filesystem::path> dirs;
  std::optional<std::filesystem::path> from_env;
};

TempMemo& temp_memo() {
  static TempMemo memo;
  return memo;
}

std::optional<std::filesystem::path> runtime_from_env() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  if (env == nullptr || *env != '/') return std::nullopt;
  return std::filesystem::path(env);
}

std::filesystem::path tmp_from_env() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

Result<std::filesystem::path> fresh_private_dir(const std::filesystem::path& in, const std::string& name) {
  auto made = util::make_private_temp_dir(in / (name + "-"));
  if (!made || !util::is_private_dir(*made)) return fail("write_error", made ? 0 : made.error().sys_errno);
  return made;
}

Result<std::filesystem::path> choose_private_dir(const std::filesystem::path& tmp,
                                                 const std::optional<std::filesystem::path>& runtime) {
  const std::string name = "krv-" + std::to_string(::getuid());
  if (runtime && util::is_private_dir(*runtime)) {
    // Nobody else can make anything in the runtime folder; what is found there is checked all the same.
    const auto dir = *runtime / name;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("write_error", errno);
    if (util::is_private_dir(dir)) return dir;
    return fresh_private_dir(*runtime, name);
  }
  if (tmp.empty()) return fail("write_error");
  return fresh_private_dir(tmp, name);
}

}  // namespace

Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& tmp,
                                               const std::optional<std::filesystem::path>& runtime) {
  TempMemo& memo = temp_memo();
  std::lock_guard lock(memo.mu);
  const std::pair<std::string, std::string> key{tmp.native(), runtime ? runtime->native() : std::string()};
  // The folder given before is kept while it is still a private folder of ours (a cleaner may have removed it).
  if (auto it = memo.dirs.find(key); it != memo.dirs.end() && util::is_private_dir(it->second)) return it->second;
  auto dir = choose_private_dir(tmp, runtime);
  if (dir) memo.dirs[key] = *dir;
  return dir;
}

Result<std::filesystem::path> private_temp_dir() {
  auto dir = private_temp_dir(tmp_from_env(), runtime_from_env());
  if (dir) {
    TempMemo& memo = temp_memo();
    std::lock_guard lock(memo.mu);
    memo.from_env = *dir;
  }
  return dir;
}

std::optional<std::filesystem::path> private_temp_known() {
  TempMemo& memo = temp_memo();
  std::lock_guard lock(memo.mu);
  return memo.from_env;
}

namespace {

Result<std::filesystem::path> offer_dir(Result<std::filesystem::path> user_dir, std::string_view session,
                                        std::uint32_t offer) {
  if (!user_dir) return fail(user_dir.error());
  std::string reduced;
  for (char c : session) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) reduced += c;
  }
  auto dir = *user_dir / "krv-clip";
  if (!reduced.empty()) dir /= reduced;
  return dir / std::to_string(offer);
}

}  // namespace

Result<std::filesystem::path> clip_temp_dir_in(const std::filesystem::path& tmp, std::string_view session,
                                               std::uint32_t offer) {
  return offer_dir(private_temp_dir(tmp, std::nullopt), session, offer);
}

Result<std::filesystem::path> clip_temp_dir(const ClipShared& clip, std::uint32_t offer) {
  return offer_dir(private_temp_dir(), clip.session, offer);
}

std::vector<std::string> transfer_file_names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto name = p.filename();
    if (name.empty()) continue;
    out.push_back(util::utf8_lossy(name.native()));
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> transfer_file_list(const std::vector<session::FileEntry>& items) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& e : items) {
    if (!e.dir) out.emplace_back(e.path, e.size);
  }
  return out;
}

std::string hex_token(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace pontra::transfer
