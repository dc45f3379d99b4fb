#include "shell/core/records.hpp"

#include "engine/protocol/perm.hpp"
#include "engine/util/overloaded.hpp"

namespace pontra::commands {
namespace {

template <class F>
std::string written(F&& body) {
  json::Writer w;
  body(w);
  return std::move(w).take();
}

template <class T, class F>
std::string list_json(const std::vector<T>& list, F&& write_one) {
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : list) write_one(w, e);
    w.end_array();
  });
}

std::string_view drag_phase_name(DragPhase p) {
  switch (p) {
    case DragPhase::enter:
      return "enter";
    case DragPhase::leave:
      return "leave";
    case DragPhase::drop:
      break;
  }
  return "drop";
}


}  // namespace

std::string block_result_json(const BlockResult& r) {
  return written([&](json::Writer& w) {
    w.begin_object().member("blocked", r.blocked).member("error", r.error).end_object();
  });
}

std::string about_info_json(const AboutInfo& a) {
  return written([&](json::Writer& w) {
    w.begin_object()
        .member("version", a.version)
        .member("built", a.built)
        .member("target", a.target)
        .member("os", a.os)
        .member("signed_by", a.signed_by)
        .end_object();
  });
}

std::string capture_status_json(const CaptureStatus& s) {
  return written([&](json::Writer& w) {
    w.begin_object()
        .member("session", s.session)
        .member("pipewire", s.pipewire)
        .member("consent", s.consent)
        .member("audio", s.audio)
        .member("tray", s.tray)
        .member("frames", s.frames)
        .member("input", !s.no_input.has_value())
        .member("input_reason", s.no_input)
        .end_object();
  });
}

std::string release_notes_json(const ReleaseNotes& r) {
  return written([&](json::Writer& w) {
    w.begin_object().member("version", r.version).member("notes", r.notes).end_object();
  });
}

std::string host_key_check_json(const trust::HostVerdict& verdict) {
  return written([&](json::Writer& w) {
    w.begin_object();
    switch (verdict.kind) {
      case trust::HostVerdict::Kind::ok:
        w.member("result", "ok").member("first", verdict.first);
        break;
      case trust::HostVerdict::Kind::legacy:
        w.member("result", "legacy");
        break;
      case trust::HostVerdict::Kind::key_changed:
        w.member("result", "key_changed").member("key", verdict.key);
        break;
      case trust::HostVerdict::Kind::bad_signature:
        w.member("result", "bad_signature");
        break;
    }
    w.end_object();
  });
}

std::string problem_manifest_json(const ProblemManifest& m) {
  return written([&](json::Writer& w) {
    w.begin_object()
        .member("version", m.version)
        .member("os", m.os)
        .member("target", m.target)
        .member("service", m.service)
        .key("parts")
        .begin_array();
    for (const auto& p : m.parts) {
      w.begin_object().member("kind", p.kind).member("name", p.name).member("text", p.text).end_object();
    }
    w.end_array().end_object();
  });
}

void write_blocked_entry(json::Writer& w, const blocked::BlockedDevice& d) {
  w.begin_object()
      .member("from_id", d.from_id)
      .member("name", d.name)
      .member("alias", d.alias)
      .member_if("acct", d.acct)
      .member("since", d.since)
      .end_object();
}

std::string blocked_list_json(const std::vector<blocked::BlockedDevice>& list) { return list_json(list, write_blocked_entry); }

void write_trusted_entry(json::Writer& w, std::string_view id, const host::Trusted& t) {
  w.begin_object()
      .member("id", id)
      .member("from_id", t.from_id)
      .member("name", t.name)
      .member("alias", t.alias)
      .key("perm");
  session::write_perm(w, t.perm);
  w.member("since", t.since)
      .member("invite_id", t.invite_id)
      .member("expires_at", t.expires_at)
      .member("full_control", t.full_control)
      .end_object();
}

std::string trusted_list_json(const std::vector<std::pair<std::string, host::Trusted>>& list) {
  return list_json(list, [](json::Writer& w, const auto& e) { write_trusted_entry(w, e.first, e.second); });
}

std::string unreadable_lists_json(const std::vector<host::event::ListUnreadable>& lists) {
  return list_json(lists, [](json::Writer& w, const host::event::ListUnreadable& l) {
    w.begin_object().member("list", l.list).member("path", l.path).member("moved_to", l.moved_to).end_object();
  });
}

void write_local_file_entry(json::Writer& w, const LocalFileEntry& e) {
  w.begin_object().member("i", e.i).member("path", e.path).member("size", e.size).member("dir", e.dir).end_object();
}

std::string local_file_list_json(const std::vector<LocalFileEntry>& list) {
  return list_json(list, write_local_file_entry);
}

void write_dir_entry(json::Writer& w, const FmDirEntry& e) {
  w.begin_object()
      .member("name", e.name)
      .member("path", e.path)
      .member("dir", e.dir)
      .member("size", e.size)
      .member("mtime", e.mtime)
      .member("hidden", e.hidden)
      .member("prot", e.prot)
      .end_object();
}

std::string dir_listing_json(const DirListing& l) {
  return written([&](json::Writer& w) {
    w.begin_object().member("path", l.path).member("parent", l.parent).key("entries").begin_array();
    for (const auto& e : l.entries) write_dir_entry(w, e);
    w.end_array().member("more", l.more).end_object();
  });
}

std::string pick_result_json(const PickResult& r) {
  return written([&](json::Writer& w) {
    w.begin_object().member("token", r.token).key("files").begin_array();
    for (const auto& f : r.files) write_local_file_entry(w, f);
    w.end_array().end_object();
  });
}

std::string rec_file_info_json(const RecFileInfo& r) {
  return written([&](json::Writer& w) { w.begin_object().member("name", r.name).member("size", r.size).end_object(); });
}

std::string clipx_settings_json(const ClipxSettings& s) {
  return written([&](json::Writer& w) {
    w.begin_object().member("offer", s.offer).member("autoget", s.autoget).end_object();
  });
}

std::string drag_event_json(const DragEvent& e) {
  return written([&](json::Writer& w) {
    w.begin_object().member("phase", drag_phase_name(e.phase)).member("token", e.token).end_object();
  });
}

std::string update_progress_json(const UpdateProgress& p) {
  return written([&](json::Writer& w) {
    w.begin_object();
    std::visit(util::Overloaded{
                   [&](const progress::Countdown& c) {
                     w.member("phase", "countdown").member("version", c.version).member("s", c.s);
                   },
                   [&](const progress::Waiting& c) {
                     w.member("phase", "waiting")
                         .member("version", c.version)
                         .member("with", c.with)
                         .member("can_now", c.can_now);
                   },
                   [&](const progress::Downloading& c) {
                     w.member("phase", "downloading").member("version", c.version).member("progress", c.progress);
                   },
                   [&](const progress::Installing& c) { w.member("phase", "installing").member("version", c.version); },
                   [&](const progress::Failed& c) { w.member("phase", "failed").member("version", c.version); },
               },
               p);
    w.end_object();
  });
}

std::string update_state_json(const UpdateState& s) {
  return written([&](json::Writer& w) {
    w.begin_object();
    std::visit(util::Overloaded{
                   [&](const update_state::Unknown&) { w.member("state", "unknown"); },
                   [&](const update_state::Checking&) { w.member("state", "checking"); },
                   [&](const update_state::UpToDate& u) { w.member("state", "up_to_date").member("at", u.at); },
                   [&](const update_state::Updating& u) { w.member("state", "updating").member("version", u.version); },
                   [&](const update_state::Available& u) {
                     w.member("state", "available").member("version", u.version);
                   },
                   [&](const update_state::CheckFailed&) { w.member("state", "check_failed"); },
                   [&](const update_state::Offline&) { w.member("state", "offline"); },
               },
               s);
    w.end_object();
  });
}

}  // namespace pontra::commands
