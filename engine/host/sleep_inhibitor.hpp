#pragma once

// Keep-awake changes handed to the platform off the host task: the D-Bus calls behind one can take seconds each.
// Changes are applied one at a time, in the order asked; those asked while one is being applied collapse into the
// latest, which is the state that counts.

#include <functional>
#include <memory>

#include "engine/rt/job.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::host {

class SleepInhibitor {
 public:
  using Apply = std::function<void(bool on)>;
  // Runs a job on a thread that may block; false when the job was refused.
  using Submit = std::function<bool(rt::Job job)>;

  SleepInhibitor(Apply apply, Submit submit);

  // Asks for the inhibition on or off and returns at once. A refused job is run on the caller's thread, so that a
  // release is never lost.
  void want(bool on);

  // Blocks until every change asked so far has been applied, at most `limit`; true when so.
  bool wait_applied(rt::Duration limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Submit submit_;
};

}  // namespace pontra::host
