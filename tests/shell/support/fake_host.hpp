#pragma once

// A stand-in host service for the shell's tests: a real `host::HostHandle` over a command channel that a thread of
// the fixture drains. Every command is kept in arrival order; a command with a reply gets a default answer (a boxed
// `Sync` answers its inner command too) unless the test's `respond` answers it. `Shutdown` marks the service stopped,
// closes its command channel and drops its event sender, as a real host does when it ends. Events are sent to the shell
// through `emit`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/host/cmd.hpp"
#include "engine/host/event.hpp"
#include "engine/host/handle.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/watch.hpp"

namespace pontra::test {

struct FakeHostOptions {
  // false: a host that never ends; `Shutdown` is only recorded.
  bool stops_on_shutdown = true;
  // Called first for every command, on the fixture's thread; true when it has answered the command itself (it may
  // move the reply out and drop it unanswered). The command is kept either way.
  std::function<bool(host::HostCmd&)> respond;
};

class FakeHost {
 public:
  using Options = FakeHostOptions;

  explicit FakeHost(Options options = Options());
  explicit FakeHost(rt::Sender<host::HostEvent> events, Options options = Options());
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  host::HostHandle handle() const { return *handle_; }

  // Sends one event on the host's event channel; false once the host has stopped or the shell stopped listening.
  bool emit(host::HostEvent event);
  // Drops the host's event sender, as a host whose event side has ended.
  void close_events();

  // Waits until at least `count` commands arrived; whether they did within `limit`.
  bool wait_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until `done` holds for the commands so far (checked under the fixture's lock at each arrival).
  bool wait_until(const std::function<bool(const std::vector<host::HostCmd>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool stopped() const;

  // The kinds (`HostCmd::kind()`) of the commands so far, in arrival order.
  std::vector<std::size_t> kinds() const;
  int shutdowns() const;

  // Runs `f` on the commands so far under the fixture's lock.
  template <class F>
  decltype(auto) with_commands(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(commands_);
  }

 private:
  void drain(rt::Receiver<host::HostCmd> commands);

  Options options_;
  std::optional<rt::WatchSender<bool>> stopped_tx_;
  std::optional<host::HostHandle> handle_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<host::HostCmd> commands_;
  std::optional<rt::Sender<host::HostEvent>> events_;
  bool stopped_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// The index of `Kind` among the command kinds, for comparing with `FakeHost::kinds()`.
template <class Kind>
std::size_t kind_of() {
  return host::HostCmd(Kind{}).kind();
}

}  // namespace pontra::test
