#include "engine/privacy/state.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "engine/capture/session_type.hpp"
#include "engine/privacy/settings.hpp"

namespace pontra::privacy {
namespace {

std::atomic<std::uint64_t> g_privacy_users{0};
std::atomic<bool> g_watcher_running{false};
std::atomic<std::uint64_t> g_screen_guard{0};

// The watcher's passes run while some capture stream masks; the last one out ends the thread unless a new user
// came in meanwhile.
void watcher_loop(WatchOptions options) {
  using namespace std::chrono;
  for (;;) {
    while (g_privacy_users.load() != 0) {
      const auto t0 = options.clock->now();
      const auto t0_real = steady_clock::now();
      if (privacy_settings_snapshot().mask_active) {
        std::vector<FieldRect> fields;
        const bool wayland = options.wayland ? options.wayland() : capture::is_wayland();
        if (!wayland && options.field) {
          if (auto r = options.field()) fields.push_back({r->x, r->y, r->w, r->h, 0});
        }
        privacy_focus_update(std::move(fields), t0);
      }
      const auto elapsed = steady_clock::now() - t0_real;
      if (elapsed < options.period) std::this_thread::sleep_for(options.period - elapsed);
    }
    g_watcher_running.store(false);
    if (g_privacy_users.load() == 0) return;
    if (g_watcher_running.exchange(true)) return;
  }
}

}  // namespace

void PrivacyState::focus_update(std::vector<FieldRect> fields, Instant now) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = fields_ != fields;
    fields_ = std::move(fields);
    focus_updated_ = now;
  }
  if (changed) wake_generation().bump();
}

std::vector<FieldRect> PrivacyState::focus_fields(Instant now) const {
  std::lock_guard lock(mu_);
  if (!focus_updated_) return {};
  if (now >= *focus_updated_ && now - *focus_updated_ >= kFieldLifetime) return {};
  return fields_;
}

void PrivacyState::record_sighting(const std::string& label, Instant now) {
  std::lock_guard lock(mu_);
  if (auto it = sighting_times_.find(label); it != sighting_times_.end()) {
    if (now < it->second || now - it->second < kSightingInterval) return;
  }
  sighting_times_[label] = now;
  ring_.push_back({++last_sequence_, label});
  while (ring_.size() > kSightingRing) ring_.pop_front();
}

void PrivacyState::publish(std::uint32_t key, DisplayMasks masks) {
  std::lock_guard lock(mu_);
  published_[key] = std::move(masks);
}

PrivacyView PrivacyState::report(std::uint32_t key, std::optional<std::uint64_t> since) const {
  PrivacyView view;
  std::lock_guard lock(mu_);
  if (auto it = published_.find(key); it != published_.end()) {
    const DisplayMasks& m = it->second;
    for (const Rect& r : m.rects) view.rects.push_back({r.x, r.y, r.w, r.h});
    view.manual = m.manual;
    view.content_ids = m.content_ids;
    view.window_ids = m.window_ids;
    view.visible_labels = m.labels;
    view.finance = m.finance;
    view.finance_on_top = m.finance_on_top;
    view.finance_masked = m.finance_masked;
  }
  if (since) {
    for (const auto& s : ring_) {
      if (s.sequence > *since) view.sightings.push_back(s.label);
    }
  }
  view.last_sequence = last_sequence_;
  return view;
}

PrivacyState& privacy_state() {
  static PrivacyState* state = new PrivacyState;
  return *state;
}

void privacy_focus_update(std::vector<FieldRect> fields, Instant now) {
  privacy_state().focus_update(std::move(fields), now);
}

std::vector<FieldRect> focus_fields_snapshot(Instant now) { return privacy_state().focus_fields(now); }

PrivacyView privacy_display_report(std::uint32_t display, std::optional<std::uint64_t> since) {
  return privacy_state().report(display, since);
}

PrivacyUserGuard::~PrivacyUserGuard() { g_privacy_users.fetch_sub(1); }

std::shared_ptr<PrivacyUserGuard> privacy_watch_start(const WatchOptions& options) {
  g_privacy_users.fetch_add(1);
  auto guard = std::make_shared<PrivacyUserGuard>();
  if (g_watcher_running.exchange(true)) return guard;
  try {
    std::thread([options] {
      pthread_setname_np(pthread_self(), "krv-privacy");
      watcher_loop(options);
    }).detach();
  } catch (const std::system_error&) {
    // The next start tries again.
    g_watcher_running.store(false);
  }
  return guard;
}

std::uint64_t privacy_users() { return g_privacy_users.load(); }
bool privacy_watcher_running() { return g_watcher_running.load(); }

void screen_guard_set(bool on) {
  if (on) {
    g_screen_guard.fetch_add(1);
    return;
  }
  std::uint64_t count = g_screen_guard.load();
  while (count != 0 && !g_screen_guard.compare_exchange_weak(count, count - 1)) {
  }
}

bool screen_guard_active() { return g_screen_guard.load() != 0; }
std::uint64_t screen_guard_count() { return g_screen_guard.load(); }

}  // namespace pontra::privacy
