#pragma once

// The web engine's page processes of a program: its child processes named as the engine names them.

#include <sys/types.h>

#include <vector>

namespace pontra::test {

struct WebProcess {
  pid_t pid = 0;
  unsigned long long started = 0;  // clock ticks after boot: the later started, the greater
};

// The living page processes whose parent is `parent`, the earliest started first.
std::vector<WebProcess> web_processes(pid_t parent);

// Whether `pid` is still one of `parent`'s living page processes.
bool web_process_alive(pid_t parent, pid_t pid);

}  // namespace pontra::test
