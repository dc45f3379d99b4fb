#include "engine/platform/console_groups.hpp"

#include <iterator>
#include <utility>

namespace pontra::console {

void ConsoleGroups::add(std::uint64_t token, util::ChildProcess shell) {
  if (shell.pid() <= 0) return;
  std::lock_guard lock(mu_);
  if (released_.contains(token)) {
    (void)shell.kill();
    return;
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    std::erase_if(it->second, [](util::ChildProcess& s) {
      if (util::process_group_has_members(s.pid())) return false;
      (void)s.wait();
      return true;
    });
    it = it->second.empty() ? groups_.erase(it) : std::next(it);
  }
  shell.keep_running_on_drop();
  groups_[token].push_back(std::move(shell));
}

void ConsoleGroups::release(std::uint64_t token) {
  std::vector<util::ChildProcess> shells;
  {
    std::lock_guard lock(mu_);
    released_.insert(token);
    if (auto it = groups_.find(token); it != groups_.end()) {
      shells = std::move(it->second);
      groups_.erase(it);
    }
  }
  // The shells have not been reaped, so each id still names the run's own group.
  for (auto& s : shells) (void)s.kill();
}

}  // namespace pontra::console
