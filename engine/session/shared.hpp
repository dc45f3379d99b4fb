#pragma once

// `SessionShared`: the one record a host session's loop, its request tasks and its clipboard state share, and the
// operations on it that every part of the session uses. Each mutable member has a mutex of its own or is atomic;
// no operation here holds two of them, and none holds one across a wait.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/journal/writer.hpp"
#include "engine/net_traversal/candidates.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/protocol/perm_slot.hpp"
#include "engine/protocol/viewer_checks.hpp"
#include "engine/rt/async_mutex.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/input_guard.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/guarded.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::rtc {
struct StatsReport;
}
namespace pontra::transfer {
struct ClipShared;
}
namespace pontra::media {
class VoicePlayer;
}
namespace pontra::summary {
class SummaryRecorder;
}

namespace pontra::session {

inline constexpr std::string_view kLogTarget = "krv_core::session";

// The normalised fingerprint lists of the viewer's offer and of the host's answer.
struct DtlsFingerprints {
  std::string viewer;
  std::string host;
};

struct LocalCandidateQueue {
  bool open = true;
  std::vector<json::Value> payloads;  // in gathering order
};

struct CandidateRecord {
  net_traversal::CandidateTypes types;
  std::vector<net_traversal::SocketAddress> synthetic;
};

// The session's remote console, from the viewer's request until it closes; `open` once the person at the
// computer agreed.
struct ConsoleSlot {
  std::string shell{};
  std::optional<std::string> cwd{};  // where the last command ended
  rt::TimePoint opened_at{};
  std::uint64_t token = 0;
  std::uint32_t running = 0;                    // "seq" of the running command
  std::shared_ptr<std::atomic<bool>> cancel{};  // present while a command runs
  std::uint32_t request = 0;                    // the viewer's id
  std::uint32_t number = 0;                     // its question's and request-state notices' number
  std::uint32_t commands = 0;
  bool elevated = false;
  bool open = false;
};

// How much command text the session timeline still takes.
struct ConsoleBudget {
  std::uint32_t entries = 0;
  std::uint64_t bytes = 0;
  bool exhausted = false;
};

struct InputQueue;

// What a running request's task hears when it is cancelled: its id and who cancelled it ("person").
struct RequestCancelled {
  std::uint32_t request = 0;
  std::string by;
};

// Shared through `std::shared_ptr` only: the input and typing threads take their references from it.
struct SessionShared : std::enable_shared_from_this<SessionShared> {
  // Fixed before the loop starts.
  std::string session_id;
  std::string peer_id;
  std::shared_ptr<net_traversal::PortLease> port_mapping;  // the checked lease; none: a random port
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<PermSlot> perm;
  std::shared_ptr<transfer::ClipShared> clip;  // holds the "control" and "clip-bin" channel slots
  // Into the session's own inbox without keeping it open: only the host service's sender does.
  rt::WeakSender<SessionCmd> inbox;
  rt::Sender<SessionToHost> to_host;
  rt::Sender<signal::SignalOut> signal_tx;
  const util::Clock* clock = &util::system_clock();
  rt::TimePoint started;
  bool invite = false;

  // The end: the first reason given, and the flag whose setter tells the host service.
  std::mutex end_mu;
  std::optional<std::string> end_reason;
  std::atomic<bool> ended{false};

  std::mutex journal_mu;
  std::optional<journal::JournalWriter> journal;
  // A help session withholds its journal feed: the viewer's "journal_watch" never switches it on.
  bool journal_withheld = false;

  // Questions to the person at the computer, by the number the host drew for each.
  std::mutex questions_mu;
  std::map<std::uint32_t, rt::OneshotSender<bool>> pending_questions;
  // Which running request each question was put for, and how a running request hears that it was cancelled.
  // An answer holds `questions_mu` while it takes these two, one after the other: that is the only nesting.
  std::mutex question_requests_mu;
  std::map<std::uint32_t, std::uint32_t> question_requests;
  std::mutex request_notify_mu;
  std::map<std::uint32_t, rt::Sender<RequestCancelled>> request_notify;
  // The viewer's running requests: request id to the cancel flag its task polls.
  util::Guarded<std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>>> running_requests;
  // The one request waiting for text typed at the computer, and where that text goes.
  util::Guarded<std::optional<std::pair<std::uint32_t, rt::Sender<std::string>>>> pending_text;
  // Set while a diagnostics report is being produced.
  std::atomic<bool> diag_running{false};

  // Request tasks: which kinds the application at the computer can ask (null: every kind) and the console open
  // for the viewer.
  std::shared_ptr<UiAskRegistry> uipc;
  util::Guarded<std::optional<ConsoleSlot>> console;
  util::Guarded<ConsoleBudget> console_budget;
  std::atomic<bool> console_window_busy{false};
  // The viewer's voice: the playback while the host plays it (null: its packets are dropped) and the volume
  // factor it applies, (level / 100)².
  util::Guarded<std::shared_ptr<media::VoicePlayer>> voice_player;
  std::shared_ptr<std::atomic<float>> voice_gain = std::make_shared<std::atomic<float>>(1.0f);

  // The camera: whether the computer has one (the host's cell; null: none), started without a question (set at
  // authorisation for a session nobody attends), and the camera question waiting for the person at the computer.
  std::shared_ptr<std::atomic<bool>> camera_available;
  std::atomic<bool> camera_unattended{false};
  struct CameraQuestion {
    bool pending = false;
    std::uint32_t id = 0;
  };
  util::Guarded<CameraQuestion> camera_question;

  // Activity since the last "activity" journal line.
  std::atomic<std::uint32_t> clicks{0};
  std::atomic<std::uint32_t> keys{0};
  std::atomic<std::uint32_t> scrolls{0};
  std::atomic<std::uint32_t> chat_in{0};
  std::atomic<std::uint32_t> chat_out{0};

  // The display the session shows; `kAllDisplays` for all of them.
  std::atomic<std::uint32_t> shown_display{0};
  // The viewer's current privacy-mode request; its question waits under the same number.
  std::atomic<std::uint32_t> privacy_request{0};
  // Privacy mode: 0 off, 1 pending (asking or blanking under way), 2 on.
  std::atomic<std::uint8_t> privacy_state{0};
  // The host's permission for privacy mode, shared by its sessions.
  std::shared_ptr<util::Guarded<bool>> privacy_permitted = std::make_shared<util::Guarded<bool>>(true);

  // The host's clipboard directions and the viewer's wish to receive the host's clipboard.
  std::atomic<bool> clip_host_sends{true};
  std::atomic<bool> clip_host_receives{true};
  std::atomic<bool> clip_viewer_accepts{true};

  // The media id written as "sdpMid" into the local candidates sent to the viewer.
  std::mutex candidate_mid_mu;
  std::string candidate_mid = "0";

  // The viewer key that signed this connection's offer. Set only after the DTLS statement over the offer's own
  // fingerprints verified (read it with `hello_device_key`); empty when the server named no key.
  util::Guarded<std::optional<std::string>> verified_viewer_key;
  util::Guarded<DtlsFingerprints> fingerprints;
  // Local candidate payloads held until the answer is out; closed from then on, and candidates go out at once.
  util::Guarded<LocalCandidateQueue> candidate_queue;
  // The candidate mutex: the candidate types seen on each side and the addresses given a router-port candidate.
  util::Guarded<CandidateRecord> candidates;
  // Set when the loop stops; request tasks test it.
  std::atomic<bool> ending{false};
  // The viewer's module runs: the request ids under way, the question each waits on (request id to question
  // number), the cancel flag of each module running, and the request keys approved for listings this session.
  util::Guarded<std::set<std::uint32_t>> active_module_runs;
  util::Guarded<std::map<std::uint32_t, std::uint32_t>> module_questions;
  util::Guarded<std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>>> module_cancels;
  util::Guarded<std::set<std::string, std::less<>>> approved_module_keys;
  // The viewer's tool requests still running: the end phase waits for them.
  util::Guarded<std::set<std::uint32_t>> running_tools;
  // Tool runs: the tool ids running (one run per tool at a time), the question each tool request waits on (request
  // id to question number), the runs under way (request id to question number), the end reason "module_cancel"
  // recorded for a run it stopped, and the folders of finished tool reports, removed at the session's end.
  util::Guarded<std::set<std::string, std::less<>>> tool_ids_running;
  util::Guarded<std::map<std::uint32_t, std::uint32_t>> tool_questions;
  util::Guarded<std::map<std::uint32_t, std::uint32_t>> tool_runs;
  util::Guarded<std::map<std::uint32_t, std::string>> tool_end_reasons;
  util::Guarded<std::vector<std::filesystem::path>> report_dirs;
  // Files and folders removed at the session's end.
  util::Guarded<std::vector<std::filesystem::path>> end_removals;
  // Timed "tool" events (Unix milliseconds, data) for the timeline at the end.
  util::Guarded<std::vector<std::pair<std::uint64_t, json::Value>>> tool_events;
  // The last press injected for the viewer (monotonic); windows are journalled only while it is at most 5 s old.
  util::Guarded<std::optional<rt::TimePoint>> window_press;
  std::atomic<bool> window_job_busy{false};
  // The foreground window last journalled: (application, title).
  util::Guarded<std::optional<std::pair<std::string, std::string>>> window_last;
  // Set while a power request of this session is past its first checks.
  std::atomic<bool> power_busy{false};
  // The question number of the BitLocker key request under way; one per session.
  util::Guarded<std::optional<std::uint32_t>> bitlocker_slot;
  // Serialises the file manager's browse and write questions, so that concurrent requests put one question.
  rt::AsyncMutex fm_question_lock;

  // The activity record the host service's idle check reads; null in tests that need none.
  std::shared_ptr<Activity> activity;

  // The viewer's hello and password reply: each counts once per session.
  std::atomic<bool> hello_seen{false};
  std::atomic<bool> pake_seen{false};
  // "diag_upload" reaches the host service once per session.
  std::atomic<bool> diag_upload_sent{false};
  // The time of the last line written for each throttled log key.
  util::Guarded<std::map<std::string, rt::TimePoint, std::less<>>> log_throttle;
  // The last clipboard text taken from the viewer; the clipboard watcher reads and writes it too.
  util::Guarded<std::optional<std::string>> last_viewer_clip;
  // The viewer's clipboard texts on their way to the desktop: placed on the blocking pool one after another in
  // arrival order, by one job at a time (`running`), so a slow clipboard never holds up a reader.
  struct ClipWrites {
    std::deque<std::string> waiting;
    bool running = false;
  };
  util::Guarded<ClipWrites> clip_writes;
  rt::BlockingPool* pool = nullptr;  // the runtime's blocking pool; none: the clipboard is written in place
  // The viewer's last pointer position (fractions of the picture) and when it arrived (monotonic).
  util::Guarded<std::optional<std::pair<double, double>>> pointer_pos;
  util::Guarded<std::optional<rt::TimePoint>> pointer_time;
  util::Guarded<DrawRate> draw_budget;
  std::atomic<bool> text_focus_watch{false};
  // Asks a running typing thread to stop.
  std::atomic<bool> type_keys_stop{false};

  // Viewer input: the guard's state, the typing thread and the input thread's queue.
  std::mutex inject_mu;                             // one injection and its tracking, or the release of what is held
  util::Guarded<std::array<bool, 3>> held_buttons;  // slots 0, 1 and 2 (every higher button number)
  util::Guarded<std::set<std::string, std::less<>>> held_keys;
  util::Guarded<ProtectionState> protection;
  util::Guarded<WindowGuard> window_guard;  // switched off at the computer, with the block statistics
  std::atomic<bool> full_control{false};    // own device or the owner's password: no own-window stage
  std::atomic<bool> input_unavailable{false};  // the desktop takes no injected input: the viewer's is dropped
  std::atomic<bool> own_device{false};      // admitted as one of the owner's own devices
  std::atomic<bool> input_guard_windows{true};
  // The banking guard; set by the privacy guards. `finance_guard`: switched on for this session;
  // `finance_in_front`: a banking page is detected now; `finance_rects`: the banking windows of the latest scan.
  std::atomic<bool> finance_guard{false};
  std::atomic<bool> finance_in_front{false};
  util::Guarded<std::vector<GuardRect>> finance_rects;
  std::atomic<bool> finance_guard_known{false};           // a banking guard setting arrived
  std::atomic<bool> finance_shown{false};                 // a masked banking page was revealed at the computer
  std::atomic<bool> scan_alert{false};                    // the latest scan's banking-page-on-top flag
  util::Guarded<std::vector<std::uint64_t>> masked_tabs;  // the non-zero tabs of the last "privacy" sent
  // Set while a delayed text-focus report waits, so that at most one does.
  std::shared_ptr<std::atomic<bool>> focus_report_pending = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> typing{false};
  // The typing thread's pause; unset: the thread sleeps.
  std::function<void(rt::Duration)> typing_sleep;
  // Unix milliseconds of the last injected input: this session's, and the host-wide cell (may be null).
  std::atomic<std::uint64_t> last_input_ms{0};
  std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input;
  util::Guarded<std::shared_ptr<InputQueue>> input_queue;

  // The STUN and TURN servers' addresses, filled in the background once the peer connection is being built.
  std::shared_ptr<util::Guarded<std::vector<std::string>>> server_addrs =
      std::make_shared<util::Guarded<std::vector<std::string>>>();
};

// Releases one registration in shared state when it goes: exactly once, and only its own entry.
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  explicit ReleaseGuard(std::function<void()> release) : release_(std::move(release)) {}
  ReleaseGuard(ReleaseGuard&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  ReleaseGuard& operator=(ReleaseGuard&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() { reset(); }

  void reset() {
    if (auto f = std::exchange(release_, nullptr)) f();
  }

 private:
  std::function<void()> release_;
};

// Serialises `msg` and sends it on the "control" channel, waiting for the channel's answer. Without a channel
// nothing is sent or logged; a refused send is logged at debug level and the caller is never told.
rt::Awaitable<void> send_control(std::shared_ptr<PeerChannel> channel, HostMsg msg);
rt::Awaitable<void> send_control(const SessionShared& s, HostMsg msg);

// True when the line under `key` may be written at `now`; the time is taken only then.
bool log_throttle_pass(SessionShared& s, std::string_view key, rt::TimePoint now, rt::Duration every);

// Records `reason` unless a reason is recorded; the first call to set the ended flag tells the host service the
// recorded reason, once.
void end_session(SessionShared& s, std::string_view reason);

// One journal entry stamped with the wall clock in Unix milliseconds (0 before 1970).
void journal_event(SessionShared& s, std::string_view kind, const json::Value& data);
// The five activity counters, each taken and reset; nothing is written when all were 0.
void journal_activity(SessionShared& s);
// The clipboard and transfer records waiting for the journal, each written with its own time stamp; all but the
// "placed" ones also go to the timeline as "transfer".
void journal_transfer(SessionShared& s, summary::SummaryRecorder& timeline);
// Starts one window-journal job when a press was injected at most 5 s before `now`, the viewer has "input" and no
// job runs.
void window_journal_tick(const std::shared_ptr<SessionShared>& s, rt::TimePoint now);
// The tick's test alone: true when a job is due now, the busy flag then taken for it.
bool window_journal_due(const std::shared_ptr<SessionShared>& s, rt::TimePoint now);
// The job: reads the foreground window and journals it when it changed; clears the busy flag when it ends.
void window_journal_job(std::shared_ptr<SessionShared> s);
// The journal of a refused viewer: its "consent" entry, then its "end" after no time at all.
void journal_consent_end(SessionShared& s, std::string_view reason);

// A request-state notice of the viewer's current privacy-mode request to the host service.
void privacy_mode_event(SessionShared& s, std::string_view state, std::optional<std::string_view> detail);
void send_signal_data(SessionShared& s, json::Value data);

HostMsg camera_state_reason_msg(std::string_view state, std::optional<std::string_view> reason);
host_msg::Displays displays_msg(SessionShared& s);
host_msg::ClipPolicy clip_policy_msg(const SessionShared& s);
// Hands the clipboard state its directions: to the viewer when the host sends and the viewer accepts.
void clipboard_enabled(SessionShared& s);
// {"candidate": {"candidate", "sdpMid", "sdpMLineIndex": 0}} for one local candidate.
json::Value candidate_signal_data(SessionShared& s, std::string_view candidate);

// True when the statistics' candidate `id` has an address (brackets stripped) equal to one in `ips`.
bool candidate_ip_in_list(const rtc::StatsReport& report, std::string_view id, const std::vector<std::string>& ips);

// The only source of the device key a hello hands the host service: the key that verified this connection's
// offer, none without a passing check.
std::optional<std::string> hello_device_key(const SessionShared& s);

// Whether `e` is the cancellation of the awaiting task (rethrow it) rather than a failure of the awaited work.
bool is_cancellation(const std::exception& e);

// Not for cryptographic use.
std::uint32_t random_u32();

// The next number of the process-wide question counter: odd, so never 0, from a random start.
std::uint32_t next_question_number();

// Removes question `number` from the waiting questions; its task sees the answer dropped (outside the lock).
void question_withdraw(SessionShared& s, std::uint32_t number);

// A pending question under a new number; the guard removes exactly this entry.
struct QuestionRegistration {
  std::uint32_t number = 0;
  ReleaseGuard guard;
};
QuestionRegistration question_register(const std::shared_ptr<SessionShared>& s, rt::OneshotSender<bool> answer);

// A running request of the viewer: its cancel flag and its cancel notices; the guard removes its entries.
struct RequestRegistration {
  std::shared_ptr<std::atomic<bool>> cancel;
  rt::Receiver<RequestCancelled> cancelled;
  ReleaseGuard guard;
};
RequestRegistration request_register(const std::shared_ptr<SessionShared>& s, std::uint32_t request);
// Records that question `number` was put for `request`; the guard removes exactly this entry.
ReleaseGuard question_for_request(const std::shared_ptr<SessionShared>& s, std::uint32_t number, std::uint32_t request);
// Makes `request` the one waiting for text typed at the computer; the guard empties the slot if it is still its.
ReleaseGuard pending_text_register(const std::shared_ptr<SessionShared>& s, std::uint32_t request,
                                   rt::Sender<std::string> text);

// A system change under way; none while privacy mode is on or pending on this computer.
std::optional<ReleaseGuard> system_action_begin(const std::shared_ptr<SessionRegistry>& registry);

}  // namespace pontra::session
