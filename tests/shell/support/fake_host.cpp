#include "shell/support/fake_host.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/channels/channels.hpp"

namespace pontra::test {
namespace {

// A default answer; a `Result` answers success with a default value.
template <class T>
struct DefaultAnswer {
  static T make() { return T{}; }
};
template <class U>
struct DefaultAnswer<Result<U>> {
  static Result<U> make() {
    if constexpr (std::is_void_v<U>) {
      return Result<void>();
    } else {
      return Result<U>(U{});
    }
  }
};

template <class S>
struct ReplyValue;
template <class T>
struct ReplyValue<rt::OneshotSender<T>> {
  using type = T;
};

void answer(host::HostCmd& command) {
  std::visit(
      [](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, host::cmd::Sync>) {
          if (c.command) answer(*c.command);
        }
        if constexpr (requires { c.reply; }) {
          using T = typename ReplyValue<std::decay_t<decltype(c.reply)>>::type;
          c.reply.send(DefaultAnswer<T>::make());
        }
      },
      static_cast<host::HostCmdVariant&>(command));
}

}  // namespace

FakeHost::FakeHost(Options options) : FakeHost(rt::Sender<host::HostEvent>(), options) {}

FakeHost::FakeHost(rt::Sender<host::HostEvent> events, Options options) : options_(options) {
  auto [tx, rx] = rt::Channel<host::HostCmd>();
  auto watch = rt::Watch<bool>(false);
  stopped_tx_.emplace(std::move(watch.tx));
  handle_.emplace(std::move(tx), std::move(watch.rx), std::make_shared<session::ServiceCell>());
  events_ = std::move(events);
  thread_ = std::thread([this, rx = std::move(rx)]() mutable { drain(std::move(rx)); });
}

FakeHost::~FakeHost() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  thread_.join();
}

void FakeHost::drain(rt::Receiver<host::HostCmd> commands) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
    }
    std::optional<host::HostCmd> command = commands.recv_for(std::chrono::milliseconds(10));
    if (!command) continue;
    const bool answered = options_.respond && options_.respond(*command);
    const bool shutdown = std::holds_alternative<host::cmd::Shutdown>(static_cast<host::HostCmdVariant&>(*command));
    std::lock_guard lock(mu_);
    // Answered under the lock: whoever hears the answer finds the command recorded.
    if (!answered) answer(*command);
    commands_.push_back(std::move(*command));
    if (shutdown && options_.stops_on_shutdown) {
      stopped_ = true;
      events_.reset();
      stopped_tx_->send(true);
      changed_.notify_all();
      return;  // the receiver goes with the thread: later commands are handed back
    }
    changed_.notify_all();
  }
}

bool FakeHost::emit(host::HostEvent event) {
  std::lock_guard lock(mu_);
  return events_ && !events_->send(std::move(event));
}

void FakeHost::close_events() {
  std::lock_guard lock(mu_);
  events_.reset();
}

bool FakeHost::wait_count(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
}

bool FakeHost::wait_until(const std::function<bool(const std::vector<host::HostCmd>&)>& done,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done(commands_); });
}

bool FakeHost::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::vector<std::size_t> FakeHost::kinds() const {
  std::lock_guard lock(mu_);
  std::vector<std::size_t> out;
  for (const host::HostCmd& c : commands_) out.push_back(c.kind());
  return out;
}

int FakeHost::shutdowns() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const host::HostCmd& c : commands_) n += std::holds_alternative<host::cmd::Shutdown>(c) ? 1 : 0;
  return n;
}

}  // namespace pontra::test
