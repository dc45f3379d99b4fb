#include "engine/session/typing.hpp"

#include <thread>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/session/input_guard.hpp"
#include "engine/session/readers.hpp"
#include "engine/session/shared.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::session {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void pause(SessionShared& s, rt::Duration d) {
  if (s.typing_sleep) {
    s.typing_sleep(d);
  } else {
    std::this_thread::sleep_for(d);  // resumes by itself after a spurious wake-up
  }
}

}  // namespace

std::vector<KeyStep> text_to_keys(std::string_view text) {
  std::vector<KeyStep> steps;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = util::utf8_next(text, pos);
    if (c == U'\t') {
      steps.push_back({"Tab", {}});
    } else if (c == U'\n') {
      steps.push_back({"Enter", {}});
    } else if (!is_control(c)) {
      steps.push_back({{}, std::string(text.substr(start, pos - start))});
    }
  }
  return steps;
}

std::variant<std::vector<KeyStep>, std::string> type_keys_text_check(std::string_view text) {
  if (util::char_count(text) > kTypeKeysMaxChars) return std::string("too_long");
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      normalised += '\n';
    } else {
      normalised += text[i];
    }
  }
  auto steps = text_to_keys(normalised);
  if (steps.empty()) return std::string("empty");
  return steps;
}

std::optional<std::string> input_text_check(std::string_view text) {
  if (util::char_count(text) > kInputTextMaxChars) return std::nullopt;
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_control(util::utf8_next(text, pos))) out.append(text.substr(start, pos - start));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void type_keys_state(SessionShared& s, std::string_view state, std::uint64_t n,
                     std::optional<std::string_view> reason) {
  json::Value msg = json::Value::object();
  msg.add("t", "type_keys");
  msg.add("state", state);
  msg.add("n", n);
  if (reason) msg.add("reason", *reason);
  if (auto tx = s.inbox.upgrade()) (void)tx->send(session_cmd::SendJson{std::move(msg)});
}

void type_keys_start(SessionShared& s, std::string_view text) {
  auto checked = type_keys_text_check(text);
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    log::info(kLogTarget, "sesja {}: wpisywanie schowka odrzucone ({})", s.session_id, *refusal);
    type_keys_state(s, *refusal, 0);
    return;
  }
  if (s.platform && s.platform->blackout_active()) {
    type_keys_state(s, "stopped", 0, "blocked");
    return;
  }
  auto self = s.shared_from_this();
  if (s.typing.exchange(true)) {
    type_keys_state(s, "busy", 0);
    return;
  }
  auto steps = std::get<std::vector<KeyStep>>(std::move(checked));
  s.type_keys_stop.store(false);
  log::info(kLogTarget, "sesja {}: wpisywanie schowka jako klawisze ({} krokow)", s.session_id, steps.size());
  type_keys_state(s, "typing", steps.size());
  std::thread([self = std::move(self), steps = std::move(steps)] { type_keys_thread(self, steps); }).detach();
}

void type_keys_thread(const std::shared_ptr<SessionShared>& shared, const std::vector<KeyStep>& steps) {
  SessionShared& s = *shared;
  std::uint64_t typed = 0;
  std::optional<std::string_view> reason;
  bool stopped = false;
  for (const KeyStep& step : steps) {
    // The stop sets the ending flag after it let go of the held keys: nothing is typed after that.
    if (s.ended.load() || s.ending.load()) {
      stopped = true;
      break;
    }
    const std::optional<Perm> perm = s.perm ? s.perm->copy() : std::nullopt;
    if (!perm || !perm->input) {
      stopped = true;
      break;
    }
    if (s.type_keys_stop.load()) {
      stopped = true;
      reason = "cancelled";
      break;
    }
    bool ok = false;
    if (!step.key.empty()) {
      ok = input_guard_check(s, capture::Key{step.key, {}, true}, true);
      ok = input_guard_check(s, capture::Key{step.key, {}, false}, true) && ok;
      pause(s, kKeyStepPause);
    } else {
      ok = input_guard_check(s, capture::Typed{step.text}, true);
      pause(s, kCharStepPause);
    }
    if (!ok) {
      stopped = true;
      reason = "blocked";
      break;
    }
    activity_now(s);
    ++typed;
  }
  s.typing.store(false);
  log::info(kLogTarget, "sesja {}: wpisywanie schowka - {} z {}", s.session_id, typed, steps.size());
  if (typed > 0) {
    json::Value data = json::Value::object();
    data.add("n", typed);
    journal_event(s, "type_keys", data);
  }
  if (reason) {
    type_keys_state(s, "stopped", typed, reason);
  } else {
    type_keys_state(s, stopped ? "stopped" : "done", typed);
  }
}

}  // namespace pontra::session
