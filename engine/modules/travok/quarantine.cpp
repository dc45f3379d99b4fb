#include "engine/modules/travok/quarantine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/modules/travok/duplicates.hpp"
#include "engine/modules/travok/kinds.hpp"
#include "engine/modules/travok/restore_guard.hpp"
#include "engine/modules/travok/travok.hpp"
#include "engine/modules/travok/walk.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules::travok {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "krv_core::modules::travok::actions";
constexpr std::size_t kMaxSummaryItems = 200;
constexpr const char* kManifest = "manifest.json";
constexpr const char* kSealKey = "mac";

// Whether a manifest that is present was read: a file that exists but does not parse is set aside before the
// next write, so that write does not drop the records it holds.
enum class ManifestState { none, parsed, corrupt };

// A record as read, with the seal it came with (none when it had no text "mac"). Records are written back with
// the seal they came with, so one that was not sealed here never becomes sealed.
struct Stored {
  Rec rec;
  std::optional<std::string> seal;
};

struct Manifest {
  std::vector<Stored> records;
  ManifestState state = ManifestState::none;
};

Manifest load_manifest(const fs::path& qdir) {
  const fs::path file = qdir / kManifest;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Manifest corrupt{{}, ManifestState::corrupt};
  auto text = util::read_file_bounded(file, kManifestMaxBytes);
  if (!text) return corrupt;
  json::ReadOptions options;
  options.max_bytes = kManifestMaxBytes;
  auto v = json::parse(*text, options);
  if (!v || !v->is_array()) return corrupt;
  Manifest out{{}, ManifestState::parsed};
  for (const json::Value& e : *v->if_array()) {
    auto r = read_rec(e);
    if (!r) return corrupt;
    const json::Value* seal = e.find(kSealKey);
    const std::string* text = seal ? seal->if_string() : nullptr;
    out.records.push_back({std::move(*r), text ? std::optional<std::string>(*text) : std::nullopt});
  }
  return out;
}

std::function<int(std::string_view)>& manifest_write_fault() {
  static std::function<int(std::string_view)> fault;
  return fault;
}

Result<void> write_manifest(const fs::path& qdir, const std::vector<Stored>& records) {
  json::Array list;
  list.reserve(records.size());
  for (const Stored& s : records) {
    json::Value o = rec_value(s.rec);
    if (s.seal) o.add(kSealKey, json::Value(*s.seal));
    list.push_back(std::move(o));
  }
  const std::string text = json::write(json::Value(std::move(list)), json::Style::pretty, json::KeyOrder::as_built);
  util::AtomicWriteOptions options;
  options.fault = manifest_write_fault();
  return util::write_file_atomic(qdir / kManifest, text, options);
}

std::uint64_t unix_seconds(const ModuleCtx& ctx) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->wall().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void set_aside(const fs::path& qdir, std::uint64_t now) {
  const fs::path from = qdir / kManifest;
  const fs::path to = qdir / (std::string(kManifest) + ".bad-" + std::to_string(now));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    log::warn(kTarget, "travok: odlozenie uszkodzonej listy kwarantanny: {}", std::strerror(errno));
  } else {
    log::warn(kTarget, "travok: uszkodzona lista kwarantanny odlozona jako {}", to.filename().string());
  }
}

bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renames `from` to `to` unless an entry is at `to`; the errno of the failure (EEXIST for that entry), 0 when done.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the no-replace flag: the test for an existing entry just before stands.
  if (lexists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

const char* failure_code(int err) { return is_permission_error(err) ? "no_access" : "failed"; }

// The first free name for `dest`: "stem (n).ext", or "name (n)" for a name without an extension.
fs::path free_name(const fs::path& dest) {
  if (!lexists(dest)) return dest;
  const std::string name = dest.filename().native();
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = dest.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!lexists(candidate)) return candidate;
  }
}

// `path` below `qdir` as "/"-joined components.
std::string stored_text(const fs::path& qdir, const fs::path& path) {
  return path.lexically_relative(qdir).generic_string();
}

// Removes the empty folders from `from` upward, stopping at `qdir` or the first one that cannot be removed.
void prune_empty(const fs::path& qdir, fs::path from) {
  const std::string root = qdir.native() + "/";
  while (from != qdir && from.native().starts_with(root)) {
    if (::rmdir(from.c_str()) != 0) return;
    from = from.parent_path();
  }
}

struct Lists {
  json::Array moved, refused, failed;

  static json::Value entry(const std::string& p, std::string_view key, std::string_view value) {
    json::Value o = json::Value::object();
    o.add("path", json::Value(p));
    o.add(std::string(key), json::Value(value));
    return o;
  }
  void refuse(const std::string& p, std::string_view why) { refused.push_back(entry(p, "why", why)); }
  void fail_entry(const std::string& p, std::string_view why) { failed.push_back(entry(p, "why", why)); }
};

std::string requested_text(const json::Value& entry) {
  const json::Value* p = entry.find("path");
  const std::string* s = p ? p->if_string() : nullptr;
  return s ? *s : std::string();
}

std::string stop_code(const ModuleCtx& ctx) {
  auto r = check_cancel(ctx);
  return r ? std::string("cancelled") : r.error().message;
}

void report_step(const ModuleCtx& ctx, std::size_t i, std::size_t n) {
  ctx.report(static_cast<std::uint8_t>(std::max<std::size_t>(1, i * 100 / n)), "moving");
}

// The outcome of the keeper test: a reason to move, a refusal, a failure or a stop.
struct Decision {
  enum { move, refuse, failed, stop } what;
  std::string code;
};

// A keeper that another entry of the request would move away is no keeper; one naming the entry itself is then
// caught as not a duplicate of itself.
Decision judge_duplicate(const fs::path& root, const fs::path& source, const std::string& keeper_text,
                         const std::vector<std::string>& requested, std::size_t self, const ModuleCtx& ctx) {
  for (std::size_t j = 0; j < requested.size(); ++j) {
    if (j != self && requested[j] == keeper_text) return {Decision::refuse, "keeper_selected"};
  }
  const auto keeper = safe_join(root, keeper_text);
  if (!keeper || is_quarantine_dir(keeper_text) || !is_regular_nofollow(*keeper) || *keeper == source) {
    return {Decision::refuse, "not_duplicate"};
  }
  struct stat ks {
  }, ss{};
  if (::stat(keeper->c_str(), &ks) != 0 || ::stat(source.c_str(), &ss) != 0) {
    return {Decision::failed, failure_code(errno)};
  }
  if (ks.st_size != ss.st_size) return {Decision::refuse, "not_duplicate"};
  auto kd = file_content_digest(keeper->native(), ctx);
  if (!kd && kd.error() == EINTR) return {Decision::stop, stop_code(ctx)};
  if (!kd) return {Decision::failed, failure_code(kd.error())};
  auto sd = file_content_digest(source.native(), ctx);
  if (!sd && sd.error() == EINTR) return {Decision::stop, stop_code(ctx)};
  if (!sd) return {Decision::failed, failure_code(sd.error())};
  if (*kd != *sd) return {Decision::refuse, "not_duplicate"};
  return {Decision::move, "duplicate"};
}

Decision judge_damage(const fs::path& source, const ModuleCtx& ctx) {
  const auto kind = file_kind_for_ext(source.native());
  if (!kind) return {Decision::refuse, "healthy"};
  const FormatOutcome o = travok_check_file(source.native(), *kind, true, ctx);
  if (o.is_interrupted()) return {Decision::stop, stop_code(ctx)};
  if (o.is_io_error()) return {Decision::refuse, is_permission_error(o.error()) ? "no_access" : "unreadable"};
  if (o.is_clean()) return {Decision::refuse, "healthy"};
  if (is_suspect_code(o.code())) return {Decision::refuse, "suspected"};
  return {Decision::move, "damaged"};
}

// The outcome of moving a file into quarantine or putting it back.
struct Placed {
  enum { done, refuse, failed } what;
  std::string code;
};

// The folder `fd` is open on, as the kernel names it.
std::optional<fs::path> open_folder_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

// Moves `source` to `dest` unless an entry is at `dest`. The refusal test runs again on the folder of `source` as the
// kernel resolved it, and the move is made from that same open folder, so a link put in its way since the file was
// judged cannot lead the move to a file in a place the test refuses.
Placed take_out(const fs::path& source, const fs::path& dest) {
  const int dir = ::open(source.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {Placed::failed, failure_code(errno)};
  const std::string name = source.filename().native();
  Placed out{Placed::done, {}};
  const auto real = open_folder_path(dir);
  if (!real) {
    out = {Placed::failed, "failed"};
  } else if (auto why = quarantine_refusal(*real / name)) {
    out = {Placed::refuse, *why};
  } else {
    int r = ::renameat2(dir, name.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace flag: the test for an existing entry just before stands.
    if (r != 0 && errno == EINVAL) {
      r = lexists(dest) ? (errno = EEXIST, -1) : ::renameat(dir, name.c_str(), AT_FDCWD, dest.c_str());
    }
    if (r != 0) out = {Placed::failed, failure_code(errno)};
  }
  ::close(dir);
  return out;
}

void log_write_failure(const Error& e) { log::warn(kTarget, "travok: zapis listy kwarantanny: {}", e.message); }

std::optional<std::string> quarantine_move(const fs::path& root, const fs::path& qdir, const json::Array& files,
                                           Lists& lists, const ModuleCtx& ctx) {
  std::vector<std::string> requested;
  for (const auto& f : files) requested.push_back(requested_text(f));
  Manifest manifest = load_manifest(qdir);
  // Without the key no record could be sealed, and a file whose record is not sealed is never restored.
  const auto key = quarantine_key();
  if (!key) log::warn(kTarget, "travok: brak klucza kwarantanny, pliki zostaja na miejscu");
  const std::size_t n = files.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (ctx.cancelled()) return "cancelled";
    if (ctx.clock->now() >= ctx.deadline) return "timeout";
    report_step(ctx, i, n);
    const std::string& p = requested[i];
    const auto source = safe_join(root, p);
    if (!source || is_quarantine_dir(p)) {
      lists.refuse(p, "bad_path");
      continue;
    }
    // Checked before the file is read: nothing of a protected file is compared or moved.
    if (auto why = quarantine_refusal(*source)) {
      lists.refuse(p, *why);
      continue;
    }
    if (!is_regular_nofollow(*source)) {
      lists.refuse(p, "not_found");
      continue;
    }
    const json::Value* dup = files[i].find("duplicate_of");
    const Decision d = dup && dup->is_string() ? judge_duplicate(root, *source, *dup->if_string(), requested, i, ctx)
                                               : judge_damage(*source, ctx);
    if (d.what == Decision::stop) return d.code;
    if (d.what == Decision::refuse) {
      lists.refuse(p, d.code);
      continue;
    }
    if (d.what == Decision::failed) {
      lists.fail_entry(p, d.code);
      continue;
    }
    const auto target = safe_join(qdir, p);
    if (!target) {
      lists.refuse(p, "bad_path");
      continue;
    }
    if (!key) {
      lists.fail_entry(p, "failed");
      continue;
    }
    const fs::path dest = free_name(*target);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
      lists.fail_entry(p, failure_code(ec.value()));
      continue;
    }
    // A file put at the chosen name since it was found free is not replaced.
    if (const Placed taken = take_out(*source, dest); taken.what != Placed::done) {
      if (taken.what == Placed::refuse) {
        lists.refuse(p, taken.code);
      } else {
        lists.fail_entry(p, taken.code);
      }
      prune_empty(qdir, dest.parent_path());
      continue;
    }
    const std::string stored = stored_text(qdir, dest);
    Rec rec{p, stored, unix_seconds(ctx), d.code};
    std::string seal = rec_seal(*key, rec);
    manifest.records.push_back({std::move(rec), std::move(seal)});
    if (manifest.state == ManifestState::corrupt) {
      set_aside(qdir, unix_seconds(ctx));
      manifest.state = ManifestState::parsed;
    }
    if (auto w = write_manifest(qdir, manifest.records); !w) {
      // Without a record the file could never be restored: it goes back to where it was.
      log_write_failure(w.error());
      manifest.records.pop_back();
      // A file that appeared at the old place meanwhile is not replaced.
      if (const int err = rename_no_replace(dest, *source); err != 0) {
        log::error(kTarget, "travok: plik zostal w kwarantannie bez wpisu: {}", std::strerror(err));
      } else {
        prune_empty(qdir, dest.parent_path());
      }
      lists.fail_entry(p, "failed");
      continue;
    }
    json::Value moved = json::Value::object();
    moved.add("path", json::Value(p));
    moved.add("stored", json::Value(stored));
    lists.moved.push_back(std::move(moved));
  }
  return std::nullopt;
}

// The first record for `p` that this installation sealed; nothing, with `unsealed` set, when only records that
// it did not seal name `p`.
std::vector<Stored>::iterator sealed_record(std::vector<Stored>& records, const std::string& p,
                                            const std::optional<crypto::Bytes>& key, bool& unsealed) {
  unsealed = false;
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->rec.path != p) continue;
    if (key && it->seal && rec_seal_valid(*key, it->rec, *it->seal)) return it;
    unsealed = true;
  }
  return records.end();
}

// Moves `source` to `dest`, whose folder is made first. The refusal test runs again on the folder as the kernel
// resolved it, and the move goes into that same open folder, so a link put in its way meanwhile cannot lead the
// file into a place the test refuses; an entry that appeared at `dest` meanwhile is never replaced.
Placed place_back(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return {Placed::failed, failure_code(ec.value())};
  const int dir = ::open(dest.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {Placed::failed, failure_code(errno)};
  const std::string name = dest.filename().native();
  Placed out{Placed::done, {}};
  const auto real = open_folder_path(dir);
  if (!real) {
    out = {Placed::failed, "failed"};
  } else if (auto why = restore_refusal(*real / name)) {
    out = {Placed::refuse, *why};
  } else {
    int r = ::renameat2(AT_FDCWD, source.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace flag: the test for an existing entry before stands.
    if (r != 0 && errno == EINVAL) r = ::renameat(AT_FDCWD, source.c_str(), dir, name.c_str());
    if (r != 0) out = errno == EEXIST ? Placed{Placed::refuse, "exists"} : Placed{Placed::failed, failure_code(errno)};
  }
  ::close(dir);
  return out;
}

std::optional<std::string> quarantine_restore(const fs::path& root, const fs::path& qdir, const json::Array& files,
                                              Lists& lists, const ModuleCtx& ctx) {
  Manifest manifest = load_manifest(qdir);
  const auto key = quarantine_key();
  const std::size_t n = files.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = check_cancel(ctx); !r) return r.error().message;
    report_step(ctx, i, n);
    const std::string p = requested_text(files[i]);
    bool unsealed = false;
    auto it = sealed_record(manifest.records, p, key, unsealed);
    if (it == manifest.records.end()) {
      if (unsealed) log::warn(kTarget, "travok: wpis listy kwarantanny bez waznej pieczeci, plik zostaje");
      lists.refuse(p, unsealed ? "unsealed" : "not_found");
      continue;
    }
    const auto source = safe_join(qdir, it->rec.stored);
    const auto dest = safe_join(root, it->rec.path);
    if (!dest || is_quarantine_dir(it->rec.path) || !source) {
      lists.refuse(p, "bad_path");
      continue;
    }
    if (auto why = restore_refusal(*dest)) {
      lists.refuse(p, *why);
      continue;
    }
    if (!is_regular_nofollow(*source)) {
      lists.refuse(p, "not_found");
      continue;
    }
    if (lexists(*dest)) {
      lists.refuse(p, "exists");
      continue;
    }
    const Placed placed = place_back(*source, *dest);
    if (placed.what == Placed::refuse) {
      lists.refuse(p, placed.code);
      continue;
    }
    if (placed.what == Placed::failed) {
      lists.fail_entry(p, placed.code);
      continue;
    }
    manifest.records.erase(it);
    if (auto w = write_manifest(qdir, manifest.records); !w) log_write_failure(w.error());
    prune_empty(qdir, source->parent_path());
    json::Value moved = json::Value::object();
    moved.add("path", json::Value(p));
    lists.moved.push_back(std::move(moved));
  }
  // A manifest that did not parse still holds the records of the files stored before: it is never removed here.
  if (manifest.records.empty() && manifest.state != ManifestState::corrupt) {
    ::unlink((qdir / kManifest).c_str());
    ::rmdir(qdir.c_str());
  }
  return std::nullopt;
}

template <class Allow>
std::optional<json::Value> summary_of(const fs::path& root, std::size_t& budget, Allow allow, bool partial) {
  const auto qdir = safe_join(root, kQuarantineDir);
  if (!qdir) return std::nullopt;
  const Manifest m = load_manifest(*qdir);
  if (m.records.empty()) return std::nullopt;
  json::Array items;
  for (const Stored& stored : m.records) {
    const Rec& r = stored.rec;
    if (items.size() >= kMaxSummaryItems) break;
    if (!allow(r)) continue;
    json::Value item = json::Value::object();
    item.add("path", json::Value(r.path));
    item.add("reason", json::Value(r.reason));
    if (!fits_text_budget(budget, item)) break;
    items.push_back(std::move(item));
  }
  json::Value s = json::Value::object();
  s.add("count", json::Value(static_cast<std::uint64_t>(m.records.size())));
  s.add("dir", json::Value(kQuarantineDir));
  s.add("items", json::Value(std::move(items)));
  if (partial) s.add("partial", json::Value(true));
  return s;
}

json::Value or_null(std::optional<json::Value> v) { return v ? std::move(*v) : json::Value(); }

}  // namespace

void set_manifest_write_fault(std::function<int(std::string_view step)> fault) {
  manifest_write_fault() = std::move(fault);
}

std::optional<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  fs::path out = base;
  for (;;) {
    const auto slash = rel.find('/');
    const std::string_view c = rel.substr(0, slash);
    if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string_view::npos) return std::nullopt;
    out /= std::string(c);
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
    if (slash == std::string_view::npos) return out;
    rel.remove_prefix(slash + 1);
  }
}

bool is_quarantine_dir(std::string_view rel) {
  const std::string_view first = rel.substr(0, rel.find('/'));
  if (first.size() != kQuarantineDir.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(first[i]) != lower(kQuarantineDir[i])) return false;
  }
  return true;
}

std::vector<Rec> quarantine_manifest_read(const fs::path& qdir) {
  std::vector<Rec> out;
  for (Stored& s : load_manifest(qdir).records) out.push_back(std::move(s.rec));
  return out;
}

Result<void> quarantine_manifest_write(const fs::path& qdir, const std::vector<Rec>& records) {
  const auto key = quarantine_key();
  if (!key) return fail("no quarantine key");
  std::vector<Stored> sealed;
  sealed.reserve(records.size());
  for (const Rec& r : records) sealed.push_back({r, rec_seal(*key, r)});
  return write_manifest(qdir, sealed);
}

std::optional<json::Value> quarantine_summary(const fs::path& root, bool names, std::size_t& budget) {
  return summary_of(
      root, budget, [names](const Rec&) { return names; }, false);
}

std::optional<json::Value> travok_restore_destinations(const json::Value& args) {
  const json::Value* action = args.find("action");
  if (action == nullptr || action->as_string() != "restore") return std::nullopt;
  auto resolved = resolve_scan_root(args);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(*resolved, ec);
  if (ec) return std::nullopt;
  json::Value out = json::Value::array();
  const json::Value* files = args.find("files");
  if (files != nullptr && files->is_array()) {
    for (const auto& f : *files->if_array()) {
      const json::Value* p = f.find("path");
      if (p && p->is_string()) out.push(json::Value(util::utf8_lossy(root.native() + "/" + *p->if_string())));
    }
  }
  return out;
}

Report travok_actions(const json::Value& args, const ModuleCtx& ctx) {
  const json::Value* action_v = args.find("action");
  const std::string* action = action_v ? action_v->if_string() : nullptr;
  if (action == nullptr || (*action != "quarantine" && *action != "restore")) return fail("bad_args");
  auto resolved = resolve_scan_root(args);
  if (!resolved) return fail(std::move(resolved).error());
  std::error_code ec;
  const fs::path root = fs::canonical(*resolved, ec);
  if (ec) return fail("not_found");
  const json::Value* files_v = args.find("files");
  const json::Array* files = files_v ? files_v->if_array() : nullptr;
  if (files == nullptr || files->empty() || files->size() > kMaxActionFiles) return fail("bad_args");
  const auto qdir = safe_join(root, kQuarantineDir);
  if (!qdir) return fail("bad_args");

  Lists lists;
  const auto stop = *action == "quarantine" ? quarantine_move(root, *qdir, *files, lists, ctx)
                                            : quarantine_restore(root, *qdir, *files, lists, ctx);
  ctx.report(100, "done");

  const char* verdict = !lists.failed.empty() ? "warning" : (!stop && lists.refused.empty()) ? "ok" : "warning";
  const json::Value* names_v = args.find("names");
  const bool names = names_v && names_v->is_bool() && names_v->raw_bool();
  std::vector<std::string> named;
  for (const auto& f : *files) {
    const json::Value* p = f.find("path");
    if (p && p->is_string()) named.push_back(*p->if_string());
  }
  std::size_t budget = kTextBudget;
  auto summary = summary_of(
      root, budget, [&](const Rec& r) { return names || std::find(named.begin(), named.end(), r.path) != named.end(); },
      !names);

  json::Value report = json::Value::object();
  report.add("verdict", json::Value(verdict));
  report.add("action", json::Value(*action));
  report.add("path", json::Value(util::utf8_lossy(root.native())));
  report.add("moved", json::Value(std::move(lists.moved)));
  report.add("refused", json::Value(std::move(lists.refused)));
  report.add("failed", json::Value(std::move(lists.failed)));
  report.add("stopped", stop ? json::Value(*stop) : json::Value());
  report.add("quarantine", or_null(std::move(summary)));
  return report;
}

}  // namespace pontra::modules::travok
