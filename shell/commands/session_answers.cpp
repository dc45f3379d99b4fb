#include "shell/commands/session_answers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/encoding.hpp"
#include "engine/host/handle.hpp"
#include "engine/log/log.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/commands/session_control.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

namespace cmd = host::cmd;

constexpr std::size_t kMaxHolderBytes = 64;
constexpr std::uint8_t kMaxVoiceVolume = 100;

// The words the consent window answers a BitLocker request with; the host's request handler gives them meaning.
constexpr std::array<std::string_view, 7> kBitlockerActions{"allow", "deny",           "take_failed", "send",
                                                            "done",  "done_backed_up", "hidden"};

const char* consent_word(bool allow) { return allow ? "zgoda" : "odmowa"; }

// Only a consenting answer is refused, and the owner's own devices do not lift the refusal here.
Answer answer_file_request(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::uint32_t>("id"), key<bool>("allow"));
  if (!p) return p.error();
  auto& [state, session, id, allow] = *p;
  if (allow && remote_input(c)) return Answer::error("perm.remote_input");
  log::info(kLog, "sesja {}: kopiowanie z tego komputera {} - {}", session, id, consent_word(allow));
  send_to_host(*state, cmd::AnswerFileRequest{std::move(session), id, allow});
  return Answer::null();
}

Answer answer_module_request(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::uint32_t>("id"), key<bool>("allow"));
  if (!p) return p.error();
  auto& [state, session, id, allow] = *p;
  if (allow && remote_input(c)) {
    log::warn(kLog, "sesja {}: zgoda na pytanie {} odrzucona - zdalne wejście", session, id);
    return Answer::error("perm.remote_input");
  }
  log::info(kLog, "sesja {}: moduł {} - {}", session, id, consent_word(allow));
  send_to_host(*state, cmd::AnswerModuleRequest{std::move(session), id, allow});
  return Answer::null();
}

Answer answer_trust_request(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<bool>("allow"));
  if (!p) return p.error();
  auto& [state, session, allow] = *p;
  if (allow && remote_input(c)) return Answer::error("perm.remote_input");
  log::info(kLog, "sesja {}: stały dostęp - {}", session, consent_word(allow));
  send_to_host(*state, cmd::AnswerTrustRequest{std::move(session), allow});
  return Answer::null();
}

Answer answer_bitlocker_key(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::uint32_t>("id"), key<std::string>("action"));
  if (!p) return p.error();
  auto& [state, session, id, action] = *p;
  if (std::find(kBitlockerActions.begin(), kBitlockerActions.end(), action) == kBitlockerActions.end()) {
    return Answer::error("bad_action");
  }
  // "allow" lets the viewer read a key and "send" hands a shown key over: both consent.
  if ((action == "allow" || action == "send") && remote_input(c)) return Answer::error("perm.remote_input");
  log::info(kLog, "sesja {}: klucz BitLocker {} - {}", session, id, action);
  with_host(*state, [&](const host::HostHandle& h) { h.answer_request(std::move(session), id, std::move(action)); });
  return Answer::null();
}

Answer camera_frame(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::string>("jpeg"));
  if (!p) return p.error();
  auto& [state, session, jpeg] = *p;
  const bool on = state->camera_sessions.with([&](const app::KeyedSet& set) { return set.contains(session); });
  if (!on) return Answer::error("camera_off");
  auto bytes = crypto::base64_padded_decode(jpeg);
  if (!bytes) return Answer::error("bad_frame");
  send_to_host(*state, cmd::CameraFrame{std::move(session), std::move(*bytes)});
  return Answer::null();
}

Answer camera_stop(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::string>("reason"));
  if (!p) return p.error();
  auto& [state, session, reason] = *p;
  log::info(kLog, "sesja {}: kamera wyłączona przy komputerze ({})", session, reason);
  state->camera_sessions.with([&](app::KeyedSet& set) { set.erase(session); });
  refresh_tray(c.app());
  with_host(*state, [&](const host::HostHandle& h) { h.camera_stop(std::move(session), std::move(reason)); });
  return Answer::null();
}

Answer key_screen_guard(Call& c) {
  auto p = c.obtain(st, key<bool>("on"), key<std::string>("holder"));
  if (!p) return p.error();
  auto& [state, on, holder] = *p;
  if (holder.empty() || holder.size() > kMaxHolderBytes) return Answer::error("bad_holder");
  std::string entry = c.window() + "/" + holder;
  // `guard_holders` before `host`, as the host start takes them; the host hears only when the guard flips.
  state->guard_holders.with([&](app::KeyedSet& holders) {
    const bool was_held = !holders.empty();
    if (on) {
      holders.insert(std::move(entry));
    } else {
      holders.erase(entry);
    }
    const bool held = !holders.empty();
    if (held != was_held) send_to_host(*state, cmd::GuardState{held});
  });
  return Answer::null();
}

}  // namespace

void register_session_answer_commands(Registry& reg) {
  reg.sync("answer_file_request", answer_file_request);
  reg.sync("answer_module_request", answer_module_request);
  reg.sync("answer_trust_request", answer_trust_request);
  reg.sync("answer_bitlocker_key", answer_bitlocker_key);
  reg.sync("camera_frame", camera_frame);
  reg.sync("camera_stop", camera_stop);
  reg.sync("set_voice_volume", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"), key<std::uint8_t>("volume"));
    if (!p) return p.error();
    auto& [state, session, volume] = *p;
    send_to_host(*state, cmd::SetVoiceVolume{std::move(session), std::min(volume, kMaxVoiceVolume)});
    return Answer::null();
  });
  reg.sync("voice_mic_off", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("session"));
    if (!p) return p.error();
    auto& [state, session] = *p;
    log::info(kLog, "sesja {}: mikrofon wyłączony przy komputerze", session);
    send_to_host(*state, cmd::VoiceMicOff{std::move(session)});
    return Answer::null();
  });
  reg.sync("key_screen_guard", key_screen_guard);
  // This desktop has no window content protection: the request is taken and changes nothing.
  reg.sync("set_window_protected", [](Call& c) -> Answer {
    auto on = c.arg<bool>("on");
    if (!on) return on.error();
    return Answer::null();
  });
}

}  // namespace pontra::commands
