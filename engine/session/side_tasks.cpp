#include "engine/session/side_tasks.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/media/voice.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {

void close_tab_job(platform::Platform& platform, std::uint64_t window) {
  if (!platform.close_window(window)) {
    log::warn(kLogTarget, "zamkniecie karty: okno {} nie dalo sie aktywowac - bez skrotu", window);
  }
}

Result<std::string> recovery_key_job(platform::Platform& platform, const std::string& drive) {
  auto answer = platform.tagged_action(json::Value("recovery_key_read"), json::Value(drive));
  if (!answer) return fail(answer.error().message);
  if (const auto text = answer->as_string()) return std::string(*text);
  return fail(std::string(platform::kUnsupported));
}

void viewer_track_forward(rtc::RemoteMediaTrack& track, std::weak_ptr<SessionShared> s) {
  track.on_rtp([s = std::move(s)](rtc::ReceivedRtp packet) {
    const auto shared = s.lock();
    if (!shared) return;
    // Taken under the lock, offered outside it.
    const auto player = shared->voice_player.copy();
    if (!player) return;
    (void)player->push(media::VoicePacket{packet.sequence, std::move(packet.payload)});
  });
}

rt::Awaitable<void> diag_report_task(std::shared_ptr<SessionShared> s, rt::BlockingPool& pool) {
  // The running flag goes back on every path, a cancelled task's too, so a later request starts a new report.
  struct Release {
    SessionShared* shared;
    ~Release() { shared->diag_running.store(false); }
  } release{s.get()};
  json::Value data;
  bool done = false;
  // A named job: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  std::function<json::Value()> job = [platform = s->platform] { return platform->diag_report(); };
  try {
    data = co_await rt::spawn_blocking(pool, job);
    done = true;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log::debug(kLogTarget, "sesja {}: przeglad systemu: {}", s->session_id, e.what());
  }
  json::Value line = json::Value::object();
  line.add("state", done ? "done" : "failed");
  journal_event(*s, "diag", line);
  HostMsg reply = host_msg::DiagReport{done ? std::move(data) : json::Value()};
  co_await send_control(*s, std::move(reply));
}

rt::Awaitable<void> wake_timer_task(rt::TimePoint at, rt::WeakSender<SessionCmd> inbox, SessionCmd cmd) {
  co_await rt::sleep_until(at);
  if (auto sender = inbox.upgrade()) (void)sender->send(std::move(cmd));
}

}  // namespace pontra::session
