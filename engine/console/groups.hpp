#pragma once

// The process groups of the console commands running now. Each run starts its shell in a group of its own, so a
// process in one of these groups is the console's own child: the processes module lets it be ended although it
// descends from this program, whose other children stay protected.

#include <sys/types.h>

namespace pontra::console {

// Whether `group` belongs to a console command that has not ended yet.
bool is_running_console_group(pid_t group);

// Marks `group` as a running console command's for the lifetime of the object.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t group);
  ~RunningGroup();
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

 private:
  pid_t group_;
};

}  // namespace pontra::console
