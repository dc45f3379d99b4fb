#include "engine/transfer/fm_request.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/timer.hpp"
#include "engine/transfer/fm_download.hpp"
#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/fm_send.hpp"
#include "engine/transfer/fm_upload.hpp"
#include "engine/transfer/records.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::transfer {

using boost::asio::experimental::awaitable_operators::operator||;

namespace fs = std::filesystem;
namespace vm = session::viewer_msg;

namespace {

std::string text_of(const fs::path& p) { return util::utf8_lossy(p.native()); }

json::Value object_of(json::Object members) { return fm_sorted(std::move(members)); }

json::Value error_record(const std::string& code) { return object_of({{"error", json::Value(code)}}); }

json::Value path_error_record(const std::string& path, const std::string& code) {
  return object_of({{"error", json::Value(code)}, {"path", json::Value(path)}});
}

json::Value strings_value(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value dir_entry_value(const FmDirEntry& e) {
  json::Object o;
  o.emplace_back("dir", json::Value(e.dir));
  if (e.hidden) o.emplace_back("hidden", json::Value(true));
  o.emplace_back("mtime", json::Value(e.mtime));
  o.emplace_back("name", json::Value(e.name));
  o.emplace_back("path", json::Value(e.path));
  if (e.prot) o.emplace_back("prot", json::Value(true));
  o.emplace_back("size", json::Value(e.size));
  return json::Value(std::move(o));
}

json::Value listing_reply(std::uint32_t id, const FmListing& l) {
  json::Array entries;
  entries.reserve(l.entries.size());
  for (const auto& e : l.entries) entries.push_back(dir_entry_value(e));
  json::Object o;
  o.emplace_back("entries", json::Value(std::move(entries)));
  o.emplace_back("id", json::Value(id));
  o.emplace_back("more", json::Value(l.more));
  o.emplace_back("parent", l.parent ? json::Value(*l.parent) : json::Value());
  o.emplace_back("path", json::Value(l.path));
  o.emplace_back("t", json::Value("fm_list"));
  return json::Value(std::move(o));
}

rt::Awaitable<void> send_ok(ClipShared& clip, std::uint32_t id, std::optional<std::string> path) {
  json::Object o;
  o.emplace_back("id", json::Value(id));
  if (path) o.emplace_back("path", json::Value(*path));
  o.emplace_back("t", json::Value("fm_ok"));
  json::Value value(std::move(o));
  co_await fm_send_json(clip, std::move(value));
}

// The record, then the viewer's "fm_err".
rt::Awaitable<void> refuse(ClipShared& clip, std::uint32_t id, std::string_view op, json::Value record,
                           std::string code) {
  fm_record_op(clip, op, std::move(record));
  co_await fm_send_error(clip, id, std::move(code));
}

std::uint32_t request_id(const FmRequest& r) {
  return std::visit([](const auto& m) { return m.id; }, r);
}

bool is_change(const FmRequest& r) {
  return std::holds_alternative<vm::FmPut>(r) || std::holds_alternative<vm::FmRename>(r) ||
         std::holds_alternative<vm::FmMkdir>(r) || std::holds_alternative<vm::FmDelete>(r);
}

// Whether the host service grants browsing for the rest of the session; silence and a closed channel are a no.
rt::Awaitable<bool> browse_for_session(const FmSession& s) {
  auto [tx, rx] = rt::Oneshot<bool>();
  // A value handed back: the host service is gone.
  if (s.clip->to_host.send(session::to_host::BrowseRequest{s.session_id, std::move(tx)})) co_return false;
  auto recv = rx.recv();
  auto limit = rt::sleep_for(s.browse_answer_limit);
  auto got = co_await (std::move(recv) || std::move(limit));
  if (got.index() != 0) co_return false;
  const auto& answer = std::get<0>(got);
  co_return answer&&* answer;
}

// Browse consent: none when the viewer may go on, else the refusal code (already recorded and answered).
rt::Awaitable<std::optional<std::string>> browse_consent(const FmSession& s, std::uint32_t id) {
  if (fm_browse_granted(*s.clip->perm)) co_return std::nullopt;
  auto guard = co_await s.question_lock->lock();
  // Another request may have obtained it while this one waited.
  if (fm_browse_granted(*s.clip->perm)) co_return std::nullopt;
  auto asking = fm_ask_host(s, "files_browse", json::Value::object(), id);
  auto refusal = co_await std::move(asking);
  if (refusal) {
    guard.release();
    log::info(kFmSessionLogTarget, "sesja {}: menedzer plikow - {}", s.session_id, *refusal);
    co_await refuse(*s.clip, id, "browse", error_record(*refusal), *refusal);
    co_return refusal;
  }
  const bool for_session = co_await browse_for_session(s);
  if (for_session) {
    s.clip->perm->with([](auto& p) {
      if (p) p->files_browse = true;
    });
  }
  log::info(kFmSessionLogTarget, "sesja {}: przegladanie plikow - zgoda przy komputerze (na reszte sesji: {})",
            s.session_id, for_session ? "true" : "false");
  fm_record_op(*s.clip, "browse_granted", object_of({{"session", json::Value(for_session)}}));
  co_return std::nullopt;
}

rt::Awaitable<void> run_list(const FmSession& s, vm::FmList m) {
  auto job = fm_list_job(*s.env.pool, s.env.fm, m.path);
  auto listing = co_await std::move(job);
  if (!listing) {
    co_await fm_send_error(*s.clip, m.id, listing.error().message);
    co_return;
  }
  fm_first_browse_event(*s.clip, listing->path);
  fm_record_op(*s.clip, "list", object_of({{"path", json::Value(listing->path)}}));
  json::Value reply = listing_reply(m.id, *listing);
  co_await fm_send_list_parts(*s.clip, std::move(reply), "entries");
}

rt::Awaitable<void> run_get(const FmSession& s, vm::FmGet m) {
  auto job = fm_resolve_job(*s.env.pool, s.env.fm, m.path);
  auto resolved = co_await std::move(job);
  if (!resolved) {
    co_await refuse(*s.clip, m.id, "get", error_record(resolved.error().message), resolved.error().message);
    co_return;
  }
  std::map<std::string, std::uint64_t> have(m.have.begin(), m.have.end());
  auto download = fm_download_task(s.clip, s.env, m.id, std::move(*resolved), std::move(have));
  co_await std::move(download);
}

rt::Awaitable<void> run_put(const FmSession& s, vm::FmPut m) {
  auto job = fm_resolve_job(*s.env.pool, s.env.fm, m.dir);
  auto folder = co_await std::move(job);
  if (!folder) {
    co_await refuse(*s.clip, m.id, "put", error_record(folder.error().message), folder.error().message);
    co_return;
  }
  const std::string text = text_of(*folder);
  auto asking = fm_write_permission(s, text, m.id);
  auto refusal = co_await std::move(asking);
  if (refusal) {
    co_await refuse(*s.clip, m.id, "put", path_error_record(text, *refusal), *refusal);
    co_return;
  }
  auto start = fm_upload_start(s.clip, s.env, m.id, std::move(*folder), std::move(m.files));
  co_await std::move(start);
}

rt::Awaitable<void> run_rename(const FmSession& s, vm::FmRename m) {
  auto check = fm_paths_check_job(*s.env.pool, s.env.fm, m.path, m.name);
  auto checked = co_await std::move(check);
  if (!checked) {
    co_await refuse(*s.clip, m.id, "rename", error_record(checked.error().message), checked.error().message);
    co_return;
  }
  const std::string from = text_of(checked->source);
  const std::string to = text_of(checked->target);
  auto asking = fm_path_permission(s, "files_rename", {from, to}, m.id);
  auto refusal = co_await std::move(asking);
  if (refusal) {
    json::Value rec =
        object_of({{"error", json::Value(*refusal)}, {"path", json::Value(from)}, {"to", json::Value(to)}});
    co_await refuse(*s.clip, m.id, "rename", std::move(rec), *refusal);
    co_return;
  }
  std::function<Result<fs::path>()> op = [ctx = s.env.fm, source = checked->source, name = m.name] {
    return fm_rename(ctx, source, name);
  };
  auto rename = fm_run_job(*s.env.pool, std::move(op));
  auto renamed = co_await std::move(rename);
  if (!renamed) {
    co_await refuse(*s.clip, m.id, "rename", path_error_record(from, renamed.error().message), renamed.error().message);
    co_return;
  }
  const std::string now = text_of(*renamed);
  log::info(kFmSessionLogTarget, "sesja {}: menedzer plikow - zmiana nazwy", s.session_id);
  fm_record_op(*s.clip, "rename", object_of({{"path", json::Value(from)}, {"to", json::Value(now)}}));
  fm_op_event(*s.clip, "rename", {from, now});
  co_await send_ok(*s.clip, m.id, now);
}

rt::Awaitable<void> run_mkdir(const FmSession& s, vm::FmMkdir m) {
  auto job = fm_resolve_job(*s.env.pool, s.env.fm, m.path);
  auto folder = co_await std::move(job);
  if (!folder) {
    co_await refuse(*s.clip, m.id, "mkdir", error_record(folder.error().message), folder.error().message);
    co_return;
  }
  const std::string text = text_of(*folder);
  auto asking = fm_write_permission(s, text, m.id);
  auto refusal = co_await std::move(asking);
  if (refusal) {
    co_await refuse(*s.clip, m.id, "mkdir", path_error_record(text, *refusal), *refusal);
    co_return;
  }
  std::function<Result<fs::path>()> op = [ctx = s.env.fm, parent = *folder, name = m.name] {
    return fm_mkdir(ctx, parent, name);
  };
  auto make = fm_run_job(*s.env.pool, std::move(op));
  auto made = co_await std::move(make);
  if (!made) {
    co_await refuse(*s.clip, m.id, "mkdir", error_record(made.error().message), made.error().message);
    co_return;
  }
  const std::string path = text_of(*made);
  fm_record_op(*s.clip, "mkdir", object_of({{"path", json::Value(path)}}));
  fm_op_event(*s.clip, "mkdir", {path});
  co_await send_ok(*s.clip, m.id, path);
}

rt::Awaitable<void> run_delete(const FmSession& s, vm::FmDelete m) {
  if (m.paths.empty() || m.paths.size() > kFmDeleteMaxPaths) {
    co_await fm_send_error(*s.clip, m.id, "bad_path");
    co_return;
  }
  auto check = fm_sources_check_job(*s.env.pool, s.env.fm, std::move(m.paths));
  auto checked = co_await std::move(check);
  if (!checked) {
    co_await fm_send_error(*s.clip, m.id, checked.error().message);
    co_return;
  }
  std::vector<std::string> paths;
  for (const auto& p : *checked) paths.push_back(text_of(p));
  auto asking = fm_path_permission(s, "files_delete", paths, m.id);
  auto refusal = co_await std::move(asking);
  if (refusal) {
    json::Value rec = object_of({{"error", json::Value(*refusal)}, {"paths", strings_value(paths)}});
    co_await refuse(*s.clip, m.id, "delete", std::move(rec), *refusal);
    co_return;
  }
  std::vector<std::string> native;
  for (const auto& p : *checked) native.push_back(p.native());
  auto remove = fm_delete_job(*s.env.pool, s.env.fm, std::move(native));
  auto removed = co_await std::move(remove);
  const std::optional<std::string> code = removed ? std::nullopt : std::optional<std::string>(removed.error().message);
  log::info(kFmSessionLogTarget, "sesja {}: menedzer plikow - usuwanie {} pozycji: {}", s.session_id, paths.size(),
            code ? "Err(\"" + *code + "\")" : std::string("Ok(())"));
  fm_record_op(*s.clip, "delete",
               object_of({{"error", code ? json::Value(*code) : json::Value()}, {"paths", strings_value(paths)}}));
  if (code) {
    co_await fm_send_error(*s.clip, m.id, *code);
    co_return;
  }
  fm_op_event(*s.clip, "delete", std::move(paths));
  co_await send_ok(*s.clip, m.id, std::nullopt);
}

// A place among the session's requests under way, given back when the task ends on any path.
class PendingPlace {
 public:
  explicit PendingPlace(std::atomic<std::uint32_t>& count) : count_(&count) {
    std::uint32_t n = count.load();
    while (n < kFmPendingMax && !count.compare_exchange_weak(n, n + 1)) {
    }
    if (n >= kFmPendingMax) count_ = nullptr;
  }
  PendingPlace(const PendingPlace&) = delete;
  PendingPlace& operator=(const PendingPlace&) = delete;
  ~PendingPlace() {
    if (count_) count_->fetch_sub(1);
  }
  explicit operator bool() const { return count_ != nullptr; }

 private:
  std::atomic<std::uint32_t>* count_;
};

}  // namespace

bool fm_browse_granted(const session::PermSlot& perm) {
  const auto p = perm.copy();
  return p && p->files_browse;
}

void fm_put_part_add(ClipShared& clip, std::uint32_t id, const std::vector<session::FileEntry>& files) {
  if (!clip_perm_snapshot(clip).files) return;
  clip.pending_uploads.with([&](auto& lists) { pending_upload_add(lists, id, files); });
}

std::vector<session::FileEntry> fm_put_parts_take(ClipShared& clip, std::uint32_t id,
                                                  std::vector<session::FileEntry> files) {
  return fm_transfer_take(clip, id, std::move(files));
}

rt::Awaitable<std::optional<std::string>> fm_ask_host(const FmSession& s, std::string kind, json::Value details,
                                                      std::uint32_t id) {
  const std::uint32_t number = s.question_number();
  json::Value notice = object_of({{"id", json::Value(id)}, {"t", json::Value("fm_wait")}});
  auto asking = s.ask(kind, number, std::move(details), std::move(notice));
  auto refusal = co_await std::move(asking);
  if (refusal) {
    (void)s.clip->to_host.send(
        session::to_host::RequestState{s.session_id, std::move(kind), "denied", *refusal, std::nullopt, number});
  }
  co_return refusal;
}

rt::Awaitable<std::optional<std::string>> fm_write_permission(const FmSession& s, std::string folder,
                                                              std::uint32_t id) {
  auto& clip = *s.clip;
  if (clip.fm_unattended.load() || clip.fm_write_granted.load()) co_return std::nullopt;
  auto guard = co_await s.question_lock->lock();
  if (clip.fm_unattended.load() || clip.fm_write_granted.load()) co_return std::nullopt;
  json::Value details = object_of({{"path", json::Value(folder)}});
  auto asking = fm_ask_host(s, "files_write", std::move(details), id);
  auto refusal = co_await std::move(asking);
  if (refusal) co_return refusal;
  // The permission may have been withdrawn while the question was open.
  if (!clip_perm_snapshot(clip).files) co_return std::string("no_permission");
  clip.fm_write_granted.store(true);
  log::info(kFmSessionLogTarget, "sesja {}: zapis plikow - zgoda przy komputerze", s.session_id);
  fm_record_op(clip, "write_granted", object_of({{"path", json::Value(folder)}}));
  co_return std::nullopt;
}

rt::Awaitable<std::optional<std::string>> fm_path_permission(const FmSession& s, std::string kind,
                                                             std::vector<std::string> paths, std::uint32_t id) {
  if (s.clip->fm_unattended.load()) co_return std::nullopt;
  json::Value details = object_of({{"path", strings_value(paths)}});
  auto asking = fm_ask_host(s, std::move(kind), std::move(details), id);
  auto refusal = co_await std::move(asking);
  co_return refusal;
}

rt::Awaitable<void> fm_request_task(FmSession s, FmRequest request) {
  const std::uint32_t id = request_id(request);
  if (const auto* c = std::get_if<vm::FmCancel>(&request)) {
    auto cancel = fm_request_cancel(*s.clip, c->id);
    co_await std::move(cancel);
    co_return;
  }
  if (std::holds_alternative<vm::FmPutPart>(request)) {
    fm_put_part_add(*s.clip, id, std::get<vm::FmPutPart>(request).files);
    co_return;
  }
  const PendingPlace place(s.clip->fm_requests);
  if (!place) {
    if (!s.clip->fm_busy_logged.exchange(true)) {
      log::warn(kFmSessionLogTarget, "sesja {}: menedzer plikow - prosba {} odrzucona, {} w toku", s.session_id, id,
                kFmPendingMax);
    }
    co_await fm_send_error(*s.clip, id, "busy");
    co_return;
  }
  s.clip->fm_busy_logged.store(false);
  auto consent = browse_consent(s, id);
  auto refused = co_await std::move(consent);
  if (refused) co_return;
  if (s.touch) s.touch();
  const auto perm = s.clip->perm->copy();

  // Privacy mode cannot start while a change is under way, and no change starts during it.
  std::shared_ptr<void> change;
  if (is_change(request)) {
    change = s.env.system_action ? s.env.system_action() : std::make_shared<int>(0);
    if (!change) {
      co_await refuse(*s.clip, id, "change", error_record("privacy_mode"), "privacy_mode");
      co_return;
    }
    if (!perm || !perm->files) {
      co_await refuse(*s.clip, id, "change", error_record("no_permission"), "no_permission");
      co_return;
    }
  }
  if (auto* m = std::get_if<vm::FmList>(&request)) {
    auto run = run_list(s, std::move(*m));
    co_await std::move(run);
  } else if (auto* g = std::get_if<vm::FmGet>(&request)) {
    auto run = run_get(s, std::move(*g));
    co_await std::move(run);
  } else if (auto* p = std::get_if<vm::FmPut>(&request)) {
    auto run = run_put(s, std::move(*p));
    co_await std::move(run);
  } else if (auto* r = std::get_if<vm::FmRename>(&request)) {
    auto run = run_rename(s, std::move(*r));
    co_await std::move(run);
  } else if (auto* k = std::get_if<vm::FmMkdir>(&request)) {
    auto run = run_mkdir(s, std::move(*k));
    co_await std::move(run);
  } else if (auto* d = std::get_if<vm::FmDelete>(&request)) {
    auto run = run_delete(s, std::move(*d));
    co_await std::move(run);
  }
}

}  // namespace pontra::transfer
