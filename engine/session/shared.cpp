#include "engine/session/shared.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>
#include <variant>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/summary/recorder.hpp"
#include "engine/transfer/clip_shared.hpp"

namespace pontra::session {
namespace {

// An address in the bytes it stands for: 4 for IPv4, 16 for IPv6; none when the text is neither.
std::optional<std::vector<std::uint8_t>> ip_bytes(const std::string& text) {
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return std::vector<std::uint8_t>(buf.begin(), buf.end());
  return std::nullopt;
}

std::string strip_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return std::string(text);
}

std::uint64_t splitmix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

}  // namespace

rt::Awaitable<void> send_control(std::shared_ptr<PeerChannel> channel, HostMsg msg) {
  if (!channel) co_return;
  std::string text = host_msg_json(msg);
  auto sent = co_await channel->send_text(std::move(text));
  if (!sent) log::debug(kLogTarget, "control: wysylanie: {}", sent.error().message);
}

rt::Awaitable<void> send_control(const SessionShared& s, HostMsg msg) {
  return send_control(s.clip->control.copy(), std::move(msg));
}

bool log_throttle_pass(SessionShared& s, std::string_view key, rt::TimePoint now, rt::Duration every) {
  return s.log_throttle.with([&](auto& map) {
    auto it = map.find(key);
    if (it != map.end() && now >= it->second && now - it->second < every) return false;
    map.insert_or_assign(std::string(key), now);
    return true;
  });
}

void end_session(SessionShared& s, std::string_view reason) {
  {
    std::lock_guard lock(s.end_mu);
    if (!s.end_reason) s.end_reason = std::string(reason);
  }
  if (s.ended.exchange(true)) return;
  // The stored reason, not this call's: a racing call may have stored its reason before this one set the flag.
  std::string stored;
  {
    std::lock_guard lock(s.end_mu);
    stored = *s.end_reason;
  }
  (void)s.to_host.send(to_host::Ended{s.session_id, std::move(stored)});
}

void journal_event(SessionShared& s, std::string_view kind, const json::Value& data) {
  std::lock_guard lock(s.journal_mu);
  if (!s.journal) return;
  (void)journal::journal_write_entry(*s.journal, journal::journal_time_ms(*s.clock), kind, data);
}

void journal_transfer(SessionShared& s, summary::SummaryRecorder& timeline) {
  for (auto& record : transfer::clip_records_take(*s.clip)) {
    const bool object = record.value.is_object();
    const std::string_view kind = object && record.value.find("kind") ? "clipboard" : "transfer";
    {
      std::lock_guard lock(s.journal_mu);
      if (s.journal) (void)journal::journal_write_entry(*s.journal, record.t, kind, record.value);
    }
    const json::Value* state = object ? record.value.find("state") : nullptr;
    if (state && state->as_string() == std::optional<std::string_view>("placed")) continue;
    timeline.timeline_event_at(record.t, "transfer", std::move(record.value));
  }
}

bool window_journal_due(const std::shared_ptr<SessionShared>& s, rt::TimePoint now) {
  const auto press = s->window_press.copy();
  if (!press || now - *press > std::chrono::seconds(5)) return false;
  const auto perm = s->perm->copy();
  if (!perm || !perm->input) return false;
  return !s->window_job_busy.exchange(true);
}

void window_journal_tick(const std::shared_ptr<SessionShared>& s, rt::TimePoint now) {
  if (window_journal_due(s, now)) window_journal_job(s);
}

void journal_activity(SessionShared& s) {
  const std::uint32_t clicks = s.clicks.exchange(0);
  const std::uint32_t keys = s.keys.exchange(0);
  const std::uint32_t scrolls = s.scrolls.exchange(0);
  const std::uint32_t chat_in = s.chat_in.exchange(0);
  const std::uint32_t chat_out = s.chat_out.exchange(0);
  if ((clicks | keys | scrolls | chat_in | chat_out) == 0) return;
  json::Value data = json::Value::object();
  data.add("chat_in", chat_in);
  data.add("chat_out", chat_out);
  data.add("clicks", clicks);
  data.add("keys", keys);
  data.add("scrolls", scrolls);
  journal_event(s, "activity", data);
}

void journal_consent_end(SessionShared& s, std::string_view reason) {
  json::Value consent = json::Value::object();
  consent.add("decision", "denied");
  consent.add("reason", reason);
  journal_event(s, "consent", consent);
  json::Value end = json::Value::object();
  end.add("duration_s", 0);
  end.add("reason", reason);
  journal_event(s, "end", end);
}

void privacy_mode_event(SessionShared& s, std::string_view state, std::optional<std::string_view> detail) {
  to_host::RequestState m;
  m.session = s.session_id;
  m.module = "privacy_mode";
  m.state = std::string(state);
  if (detail) m.detail = std::string(*detail);
  m.id = s.privacy_request.load();
  (void)s.to_host.send(std::move(m));
}

void send_signal_data(SessionShared& s, json::Value data) {
  (void)s.signal_tx.send(signal::signal_out::Signal{s.session_id, std::move(data)});
}

HostMsg camera_state_reason_msg(std::string_view state, std::optional<std::string_view> reason) {
  host_msg::CameraState m;
  m.state = std::string(state);
  if (reason) m.reason = std::string(*reason);
  return m;
}

host_msg::Displays displays_msg(SessionShared& s) {
  auto screens = s.platform->display_list();
  const bool all_supported = s.platform->all_displays_entry().has_value();
  return displays_msg(std::move(screens), s.shown_display.load(), all_supported);
}

host_msg::ClipPolicy clip_policy_msg(const SessionShared& s) {
  host_msg::ClipPolicy m;
  const auto perm = s.perm->copy();
  if (perm && perm->clipboard) {
    m.send = s.clip_host_sends.load();
    m.receive = s.clip_host_receives.load();
  }
  return m;
}

void clipboard_enabled(SessionShared& s) {
  transfer::clip_policy_set(*s.clip, transfer::ClipPolicy{s.clip_host_sends.load() && s.clip_viewer_accepts.load(),
                                                          s.clip_host_receives.load()});
}

json::Value candidate_signal_data(SessionShared& s, std::string_view candidate) {
  std::string mid;
  {
    std::lock_guard lock(s.candidate_mid_mu);
    mid = s.candidate_mid;
  }
  json::Value inner = json::Value::object();
  inner.add("candidate", candidate);
  inner.add("sdpMid", std::move(mid));
  inner.add("sdpMLineIndex", 0);
  json::Value out = json::Value::object();
  out.add("candidate", std::move(inner));
  return out;
}

bool candidate_ip_in_list(const rtc::StatsReport& report, std::string_view id, const std::vector<std::string>& ips) {
  for (const auto& entry : report.entries) {
    const auto* c = std::get_if<rtc::CandidateStats>(&entry);
    if (!c || c->id != id) continue;
    const auto addr = ip_bytes(strip_brackets(c->info.address));
    if (!addr) return false;
    for (const auto& ip : ips) {
      if (ip_bytes(strip_brackets(ip)) == addr) return true;
    }
    return false;
  }
  return false;
}

std::optional<std::string> hello_device_key(const SessionShared& s) { return s.verified_viewer_key.copy(); }

bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

std::uint32_t random_u32() {
  static std::atomic<std::uint64_t> calls{0};
  const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The call count keeps two readings of a coarse clock apart.
  return static_cast<std::uint32_t>(splitmix(t ^ process_key() ^ splitmix(calls.fetch_add(1))));
}

std::uint32_t next_question_number() {
  static std::atomic<std::uint32_t> counter{random_u32() | 1u};
  return counter.fetch_add(2);
}

void question_withdraw(SessionShared& s, std::uint32_t number) {
  std::optional<rt::OneshotSender<bool>> answer;
  {
    std::lock_guard lock(s.questions_mu);
    if (auto it = s.pending_questions.find(number); it != s.pending_questions.end()) {
      answer.emplace(std::move(it->second));
      s.pending_questions.erase(it);
    }
  }
}

QuestionRegistration question_register(const std::shared_ptr<SessionShared>& s, rt::OneshotSender<bool> answer) {
  const std::uint32_t number = next_question_number();
  {
    std::lock_guard lock(s->questions_mu);
    s->pending_questions.insert_or_assign(number, std::move(answer));
  }
  std::weak_ptr<SessionShared> weak = s;
  return {number, ReleaseGuard([weak, number] {
            if (auto shared = weak.lock()) {
              std::lock_guard lock(shared->questions_mu);
              shared->pending_questions.erase(number);
            }
          })};
}

RequestRegistration request_register(const std::shared_ptr<SessionShared>& s, std::uint32_t request) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::Channel<RequestCancelled>();
  s->running_requests.with([&](auto& m) { m.insert_or_assign(request, cancel); });
  {
    std::lock_guard lock(s->request_notify_mu);
    s->request_notify.insert_or_assign(request, std::move(tx));
  }
  std::weak_ptr<SessionShared> weak = s;
  return {cancel, std::move(rx), ReleaseGuard([weak, request, cancel] {
            auto shared = weak.lock();
            if (!shared) return;
            shared->running_requests.with([&](auto& m) {
              if (auto it = m.find(request); it != m.end() && it->second == cancel) m.erase(it);
            });
            std::lock_guard lock(shared->request_notify_mu);
            shared->request_notify.erase(request);
          })};
}

ReleaseGuard question_for_request(const std::shared_ptr<SessionShared>& s, std::uint32_t number,
                                  std::uint32_t request) {
  {
    std::lock_guard lock(s->question_requests_mu);
    s->question_requests.insert_or_assign(number, request);
  }
  std::weak_ptr<SessionShared> weak = s;
  return ReleaseGuard([weak, number, request] {
    auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard lock(shared->question_requests_mu);
    if (auto it = shared->question_requests.find(number);
        it != shared->question_requests.end() && it->second == request)
      shared->question_requests.erase(it);
  });
}

ReleaseGuard pending_text_register(const std::shared_ptr<SessionShared>& s, std::uint32_t request,
                                   rt::Sender<std::string> text) {
  s->pending_text.set(std::make_pair(request, std::move(text)));
  std::weak_ptr<SessionShared> weak = s;
  return ReleaseGuard([weak, request] {
    auto shared = weak.lock();
    if (!shared) return;
    shared->pending_text.with([&](auto& slot) {
      if (slot && slot->first == request) slot.reset();
    });
  });
}

std::optional<ReleaseGuard> system_action_begin(const std::shared_ptr<SessionRegistry>& registry) {
  registry->system_changes.fetch_add(1);
  bool privacy_held = false;
  {
    std::lock_guard lock(registry->privacy_mu);
    privacy_held = registry->privacy_owner.has_value();
  }
  if (privacy_held) {
    registry->system_changes.fetch_sub(1);
    return std::nullopt;
  }
  return ReleaseGuard([registry] { registry->system_changes.fetch_sub(1); });
}

}  // namespace pontra::session
