#include "engine/session/window_journal.hpp"

#include <algorithm>
#include <utility>

#include "engine/journal/redact.hpp"
#include "engine/privacy/classify.hpp"

namespace pontra::session {

void journal_active_window(SessionShared& s, platform::Platform& platform) {
  const auto windows = platform.window_list();
  if (windows.empty()) return;
  const auto& front = windows.front();
  auto seen = std::make_pair(front.app, front.title);
  const bool changed = s.window_last.with([&](auto& last) {
    const bool differs = !last || *last != seen;
    last = std::move(seen);
    return differs;
  });
  if (!changed || s.ending.load()) return;
  const bool sensitive = front.masked || front.sensitive ||
                         privacy::classify_sensitive_window(front.app, front.app, front.title).has_value();
  journal_event(s, "window", journal::title_redact_passwords(front.app, front.title, sensitive));
}

void window_journal_job(std::shared_ptr<SessionShared> s) {
  if (s->platform) journal_active_window(*s, *s->platform);
  s->window_job_busy.store(false);
}

bool finance_guard_active(bool flag, const std::vector<bool>& flags, const std::vector<std::string>& labels,
                          const std::map<std::string, bool, std::less<>>& keyed) {
  const auto finance = [](std::string_view text) { return text.starts_with(privacy::kFinancePrefix); };
  return flag || std::ranges::any_of(flags, [](bool f) { return f; }) || std::ranges::any_of(labels, finance) ||
         std::ranges::any_of(keyed, [&](const auto& entry) { return finance(entry.first); });
}

}  // namespace pontra::session
