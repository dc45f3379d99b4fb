#pragma once

// A host bench whose platform seams record what the host asks of them.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/platform.hpp"
#include "host_bench.hpp"

namespace pontra::host::test {

struct PlatformCalls {
  std::mutex mu;
  std::vector<bool> inhibit;
  std::vector<platform::PrivacySettings> privacy;
  std::vector<session::PowerAction> power;
  std::vector<bool> screen_guard;
  std::size_t window_lists = 0;
  std::vector<capture::ShareableWindow> windows;
  Result<void> power_result{};

  std::size_t power_calls() {
    std::lock_guard lock(mu);
    return power.size();
  }
};

struct GuardBench : HostBench {
  GuardBench() {
    auto& p = s.deps.platform;
    p.inhibit_sleep = [c = calls](bool on) {
      std::lock_guard lock(c->mu);
      c->inhibit.push_back(on);
    };
    p.privacy_apply = [c = calls](const platform::PrivacySettings& settings) {
      std::lock_guard lock(c->mu);
      c->privacy.push_back(settings);
    };
    p.run_power_action = [c = calls](session::PowerAction action) {
      std::lock_guard lock(c->mu);
      c->power.push_back(action);
      return c->power_result;
    };
    p.screen_guard_set = [c = calls](bool on) {
      std::lock_guard lock(c->mu);
      c->screen_guard.push_back(on);
    };
    p.window_list = [c = calls] {
      std::lock_guard lock(c->mu);
      ++c->window_lists;
      return c->windows;
    };
  }

  // A session in state `Active`; `owner` marks an owner session of one of the owner's own devices.
  rt::Receiver<session::SessionCmd> running(const std::string& id, bool owner = false) {
    auto inbox = add(id, "1" + id, phase::Active{});
    SessionEntry& e = s.sessions.at(id);
    e.guest = !owner;
    e.owner_session = owner;
    e.own_device = owner;
    e.from_name = "Laptop " + id;
    return inbox;
  }
  void settle() { host_after_input(s, now()); }
  void end(const std::string& id) {
    s.sessions.erase(id);
    settle();
  }

  // The lines logged since the last call that hold `part`.
  static std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> v;
    for (auto& line : logged()) {
      if (line.find(part) != std::string::npos) v.push_back(std::move(line));
    }
    return v;
  }

  std::shared_ptr<PlatformCalls> calls = std::make_shared<PlatformCalls>();
};

// The commands of kind `T` among `cmds`.
template <class T>
std::vector<T> of_kind(const std::vector<session::SessionCmd>& cmds) {
  std::vector<T> v;
  for (const auto& c : cmds) {
    if (const auto* k = std::get_if<T>(&c)) v.push_back(*k);
  }
  return v;
}

}  // namespace pontra::host::test
