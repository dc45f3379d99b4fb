#include "engine/console/groups.hpp"

#include <mutex>
#include <set>

namespace pontra::console {
namespace {

struct Running {
  std::mutex mu;
  std::multiset<pid_t> groups;
};

Running& running() {
  static Running* const r = new Running;  // never destroyed: runs may end on threads still going at exit
  return *r;
}

}  // namespace

bool is_running_console_group(pid_t group) {
  if (group <= 0) return false;
  Running& r = running();
  std::lock_guard lock(r.mu);
  return r.groups.contains(group);
}

RunningGroup::RunningGroup(pid_t group) : group_(group) {
  if (group_ <= 0) return;
  Running& r = running();
  std::lock_guard lock(r.mu);
  r.groups.insert(group_);
}

RunningGroup::~RunningGroup() {
  if (group_ <= 0) return;
  Running& r = running();
  std::lock_guard lock(r.mu);
  if (auto it = r.groups.find(group_); it != r.groups.end()) r.groups.erase(it);
}

}  // namespace pontra::console
