#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "engine/util/child_process.hpp"

namespace pontra::console {

// The process groups each console's runs left behind, held by their unreaped shells; releasing a console kills
// them all and reaps the shells. A group added for a console already released is killed at once. Groups that have
// emptied are let go (their shells reaped) when another is added; the program's end leaves the groups running.
class ConsoleGroups {
 public:
  void add(std::uint64_t token, util::ChildProcess shell);
  void release(std::uint64_t token);

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::vector<util::ChildProcess>> groups_;
  std::set<std::uint64_t> released_;
};

}  // namespace pontra::console
