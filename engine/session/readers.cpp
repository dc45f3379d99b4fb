#include "engine/session/readers.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/privacy/atspi.hpp"
#include "engine/protocol/viewer_checks.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/blocking_pool.hpp"
#include "engine/session/console_requests.hpp"
#include "engine/session/input_guard.hpp"
#include "engine/session/module_run.hpp"
#include "engine/session/side_tasks.hpp"
#include "engine/session/typing.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/text.hpp"

namespace pontra::session {

void activity_now(SessionShared& s) {
  if (!s.activity) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->wall().time_since_epoch()).count();
  s.activity->last_ms.store(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

namespace {

// Viewer texts waiting for the clipboard at most; more are dropped while the clipboard is this far behind.
constexpr std::size_t kClipWritesWaiting = 16;

void to_loop(const rt::WeakSender<SessionCmd>& loop, SessionCmd cmd) {
  if (auto tx = loop.upgrade()) (void)tx->send(std::move(cmd));
}

void to_host_send(SessionShared& s, SessionToHost msg) { (void)s.to_host.send(std::move(msg)); }

// The viewer's input on its way to the desktop: through the session's input thread and the guard.
void input_path(SessionShared& s, InputEvent event) { input_post(s, std::move(event)); }

// The delayed text-focus report for the viewer, at most one waiting per session.
void focus_report_start(SessionShared& s) {
  privacy::focus_report_start(s.focus_report_pending,
                              [inbox = s.inbox](bool on) { to_loop(inbox, session_cmd::TextFocus{on}); });
}

// The finished "to_host" text transfer of `chars` characters: a journal record and the host event.
void clip_done_send(SessionShared& s, std::string_view direction, std::string_view kind, std::size_t chars) {
  if (s.clip) (void)transfer::clip_done_send(*s.clip, direction, kind, chars);
}

void on_hello(SessionShared& s, viewer_msg::Hello& m) {
  if (m.password && !m.password->empty())
    log::warn(kLogTarget, "sesja {}: jawne haslo w hello odrzucone (tylko PAKE)", s.session_id);
  m.password.reset();
  if (s.hello_seen.exchange(true)) return;
  if (s.activity) s.activity->idle.store(m.idle);
  const DtlsFingerprints fp = s.fingerprints.copy();
  to_host::Hello hello;
  hello.session = s.session_id;
  hello.offer_fp = fp.viewer;
  hello.answer_fp = fp.host;
  // The window token: the host replaces an older session of the same viewer window by it.
  hello.name = hello_win(m.win);
  hello.device_key = hello_device_key(s);
  if (hello.device_key && hello.device_key->empty()) hello.device_key.reset();
  hello.pake = m.pake;
  to_host_send(s, std::move(hello));
}

// Puts one viewer text on the desktop's clipboard and reports the finished transfer.
void clip_write(SessionShared& s, const std::string& text) {
  if (s.platform) s.platform->set_clipboard_text(text);
  clip_done_send(s, "to_host", "text", util::char_count(text));
}

// The waiting texts, one after another, until none is left; runs on the blocking pool.
void clip_writes_run(const std::weak_ptr<SessionShared>& weak) {
  for (;;) {
    const auto s = weak.lock();
    if (!s) return;
    auto text = s->clip_writes.with([](SessionShared::ClipWrites& w) -> std::optional<std::string> {
      if (w.waiting.empty()) {
        w.running = false;
        return std::nullopt;
      }
      std::string t = std::move(w.waiting.front());
      w.waiting.pop_front();
      return t;
    });
    if (!text) return;
    if (s->ending.load()) continue;
    try {
      clip_write(*s, *text);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "PANIKA: {}", e.what());
    } catch (...) {
      log::error(kLogTarget, "PANIKA: {}", "nieznany wyjatek");
    }
  }
}

void on_clip(SessionShared& s, viewer_msg::Clip& m) {
  if (!s.clip_host_receives.load()) {
    log::info(kLogTarget, "sesja {}: schowek od podgladu odrzucony - przyjmowanie wylaczone na tym komputerze",
              s.session_id);
    return;
  }
  s.last_viewer_clip.set(m.text);
  if (s.pool == nullptr) {
    clip_write(s, m.text);
    return;
  }
  bool start = false;
  const bool taken = s.clip_writes.with([&](SessionShared::ClipWrites& w) {
    if (w.waiting.size() >= kClipWritesWaiting) return false;
    w.waiting.push_back(std::move(m.text));
    start = !std::exchange(w.running, true);
    return true;
  });
  if (!taken) {
    log::warn(kLogTarget, "sesja {}: schowek od podgladu pominiety - poprzednie teksty jeszcze czekaja", s.session_id);
    return;
  }
  if (start && !s.pool->submit([weak = s.weak_from_this()] { clip_writes_run(weak); })) {
    s.clip_writes.with([](SessionShared::ClipWrites& w) {
      w.waiting.clear();
      w.running = false;
    });
  }
}

void on_draw(SessionShared& s, viewer_msg::Draw& m) {
  const auto now = s.clock->now();
  // Every stroke piece counts against the budget, also one that is refused below.
  const bool within = s.draw_budget.with([&](DrawRate& rate) { return rate.check(m.pts.size(), now); });
  auto pts = draw_point_clamp(std::move(m.pts));
  if (!pts || !within) return;
  to_host::Draw draw;
  draw.session = s.session_id;
  draw.pts.reserve(pts->size());
  for (const auto& p : *pts) draw.pts.emplace_back(p.x, p.y);
  draw.display = s.shown_display.load();
  draw.id = m.id;
  draw.end = m.end;
  to_host_send(s, std::move(draw));
}

// "privacy_close": only a window of the last "privacy" sent has its tab closed, on the blocking pool (in place
// where the session has none).
void on_privacy_close(SessionShared& s, std::uint64_t window) {
  if (window == 0 || !s.platform) return;
  const bool listed = s.masked_tabs.with([&](const std::vector<std::uint64_t>& tabs) {
    return std::find(tabs.begin(), tabs.end(), window) != tabs.end();
  });
  if (!listed) return;
  log::info(kLogTarget, "sesja {}: zamknij karte ze strona hasel (okno {})", s.session_id, window);
  if (s.pool == nullptr) {
    close_tab_job(*s.platform, window);
    return;
  }
  (void)s.pool->submit([platform = s.platform, window] { close_tab_job(*platform, window); });
}

}  // namespace

void apply_viewer_msg(SessionShared& s, const rt::WeakSender<SessionCmd>& loop, ViewerMsg msg) {
  namespace vm = viewer_msg;
  namespace sc = session_cmd;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, vm::Hello>) {
          on_hello(s, m);
        } else if constexpr (std::is_same_v<M, vm::Pake>) {
          if (!s.hello_seen.load() || s.pake_seen.exchange(true)) return;
          to_host_send(s, to_host::PakeReply{s.session_id, std::move(m.msg), std::move(m.confirm)});
        } else if constexpr (std::is_same_v<M, vm::Mm>) {
          s.pointer_pos.set(std::pair{m.x, m.y});
          s.pointer_time.set(s.clock->now());
          input_path(s, capture::MouseMove{m.x, m.y});
        } else if constexpr (std::is_same_v<M, vm::Mb>) {
          input_path(s, capture::MouseButton{m.b, m.d});
          if (text_focus_check_due(m, s.text_focus_watch.load())) focus_report_start(s);
        } else if constexpr (std::is_same_v<M, vm::Wh>) {
          input_path(s, capture::Wheel{m.dx, m.dy});
        } else if constexpr (std::is_same_v<M, vm::Kd> || std::is_same_v<M, vm::Ku>) {
          input_path(s, capture::Key{std::move(m.code), std::move(m.mods), std::is_same_v<M, vm::Kd>});
        } else if constexpr (std::is_same_v<M, vm::Cad>) {
          if (!s.platform) return;
          if (auto sent = s.platform->send_secure_attention(); !sent)
            log::info(kLogTarget, "cad: {}", sent.error().message);
        } else if constexpr (std::is_same_v<M, vm::Text>) {
          auto text = input_text_check(m.text);
          if (!text) {
            log::info(kLogTarget, "sesja {}: tekst odrzucony (dlugi albo pusty)", s.session_id);
            return;
          }
          input_path(s, capture::Text{std::move(*text)});
        } else if constexpr (std::is_same_v<M, vm::TypeKeys>) {
          if (s.ending.load()) return;
          type_keys_start(s, m.text);
        } else if constexpr (std::is_same_v<M, vm::TypeKeysStop>) {
          s.type_keys_stop.store(true);
        } else if constexpr (std::is_same_v<M, vm::TextFocusWatch>) {
          s.text_focus_watch.store(m.on);
        } else if constexpr (std::is_same_v<M, vm::JournalWatch>) {
          std::lock_guard lock(s.journal_mu);
          if (s.journal) s.journal->watch = m.on && !s.journal_withheld;
        } else if constexpr (std::is_same_v<M, vm::Clip>) {
          if (s.ending.load()) return;
          on_clip(s, m);
        } else if constexpr (std::is_same_v<M, vm::ClipPolicy>) {
          s.clip_viewer_accepts.store(m.receive);
          clipboard_enabled(s);
          log::info(kLogTarget, "sesja {}: schowek podgladu - wysylanie {}, przyjmowanie {}", s.session_id, m.send,
                    m.receive);
        } else if constexpr (std::is_same_v<M, vm::Chat>) {
          s.chat_in.fetch_add(1);
          to_host_send(s, to_host::Chat{s.session_id, std::move(m.text)});
        } else if constexpr (std::is_same_v<M, vm::Draw>) {
          if (s.ending.load()) return;
          on_draw(s, m);
        } else if constexpr (std::is_same_v<M, vm::ConsoleCancel>) {
          (void)console_cancel(s, m.id);
        } else if constexpr (std::is_same_v<M, vm::ModuleCancel>) {
          module_cancel_apply(s, m.id);
        } else if constexpr (std::is_same_v<M, vm::PrivacyClose>) {
          on_privacy_close(s, m.id);
        } else if constexpr (std::is_same_v<M, vm::Stay>) {
          // Its arrival already counted as activity in reader_take.
        } else if constexpr (std::is_same_v<M, vm::CursorMode>) {
          if (cursor_mode_known(m.mode)) to_loop(loop, std::move(m));
        } else if constexpr (std::is_same_v<M, vm::SelectDisplay>) {
          if (auto target = select_display_target(m)) to_loop(loop, sc::SelectDisplay{*target});
        } else if constexpr (std::is_same_v<M, vm::Screen>) {
          to_loop(loop, sc::SelectDisplay{m.id});
        } else if constexpr (std::is_same_v<M, vm::HostSettingsGet>) {
          to_host_send(s, to_host::HostSettings{s.session_id, std::nullopt});
        } else if constexpr (std::is_same_v<M, vm::HostSettings>) {
          to_host_send(s, to_host::HostSettings{s.session_id, std::move(m.set)});
        } else if constexpr (std::is_same_v<M, vm::TrustRequest>) {
          to_host_send(s, to_host::TrustRequest{s.session_id});
        } else if constexpr (std::is_same_v<M, vm::DiagUpload>) {
          // Each one makes the host send its logs, and the page sends one per session anyway: only the first goes.
          if (s.diag_upload_sent.exchange(true)) {
            log::info(kLogTarget, "sesja {}: kolejna prosba o wyslanie dziennikow pominieta", s.session_id);
            return;
          }
          to_host_send(s, to_host::WeakSession{s.session_id, diag_upload_reason(m.reason)});
        } else if constexpr (std::is_same_v<M, vm::ConsoleClose>) {
          to_loop(loop, sc::ConsoleClose{m.id, "viewer"});
        } else if constexpr (std::is_same_v<M, vm::FilesGet>) {
          to_loop(loop, sc::FilesGet{m.id});
        } else if constexpr (std::is_same_v<M, vm::FilesCancel>) {
          to_loop(loop, sc::FilesCancel{m.id});
        } else if constexpr (std::is_same_v<M, vm::ResizeRequest>) {
          to_loop(loop, sc::Resize{m});
        } else if constexpr (std::is_same_v<M, vm::Quality>) {
          if (!m.mode) m.mode = QualityMode::automatic;
          to_loop(loop, std::move(m));
        } else if constexpr (std::is_same_v<M, vm::FmList> || std::is_same_v<M, vm::FmGet> ||
                             std::is_same_v<M, vm::FmPut> || std::is_same_v<M, vm::FmPutPart> ||
                             std::is_same_v<M, vm::FmRename> || std::is_same_v<M, vm::FmMkdir> ||
                             std::is_same_v<M, vm::FmDelete> || std::is_same_v<M, vm::FmCancel>) {
          to_loop(loop, sc::Fm{std::move(m)});
        } else {
          // Audio, camera, voice, module runs, keys, power, lock, consoles, privacy mode, diagnostics, file offers,
          // recording, displays, wallpaper and video statistics: the loop's own kinds, unchanged.
          to_loop(loop, std::move(m));
        }
      },
      msg);
}

void reader_take(SessionShared& s, ReaderChannel channel, std::string_view bytes) {
  auto parsed = parse_viewer_msg(bytes);
  if (!parsed) return;
  const ViewerKind kind = viewer_kind(*parsed);
  if (channel == ReaderChannel::pointer && kind != ViewerKind::mm) return;
  const std::optional<Perm> perm = s.perm ? s.perm->copy() : std::nullopt;
  try {
    if (channel == ReaderChannel::control && kind == ViewerKind::stay && perm) {
      activity_now(s);
      return;
    }
    if (message_blocked_by_perm(kind, perm)) {
      if (kind == ViewerKind::files_offer && perm) {
        const auto id = std::get<viewer_msg::FilesOffer>(*parsed).id;
        log::info(kLogTarget, "sesja {}: oferta plikow {} od podgladu odrzucona - brak uprawnienia files", s.session_id,
                  id);
        to_loop(s.inbox, session_cmd::FilesOfferRefused{id, "no_permission"});
      } else if (gate_refusal_logged(kind) && perm &&
                 log_throttle_pass(s, "no_perm", s.clock->now(), kNoPermLogEvery)) {
        log::info(kLogTarget, "sesja {}: wejscie odrzucone - brak uprawnienia (perm {})", s.session_id,
                  perm_json(*perm));
      }
      return;
    }
    if (channel == ReaderChannel::control && counts_as_activity(kind)) activity_now(s);
    apply_viewer_msg(s, s.inbox, std::move(*parsed));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "PANIKA: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "PANIKA: {}", "nieznany wyjatek");
  }
}

namespace {

rt::Awaitable<void> read_channel(std::weak_ptr<SessionShared> weak, std::shared_ptr<PeerChannel> channel,
                                 ReaderChannel which) {
  auto incoming = channel->take_incoming();
  while (auto message = co_await incoming.recv()) {
    auto s = weak.lock();
    if (!s) co_return;
    const std::string_view bytes(reinterpret_cast<const char*>(message->data.data()), message->data.size());
    reader_take(*s, which, bytes);
  }
}

}  // namespace

rt::Awaitable<void> control_channel_task(std::weak_ptr<SessionShared> shared, std::shared_ptr<PeerChannel> channel) {
  co_await read_channel(shared, std::move(channel), ReaderChannel::control);
  if (auto s = shared.lock()) end_session(*s, "closed");
}

rt::Awaitable<void> input_event_task(std::weak_ptr<SessionShared> shared, std::shared_ptr<PeerChannel> channel) {
  co_await read_channel(std::move(shared), std::move(channel), ReaderChannel::pointer);
}

}  // namespace pontra::session
