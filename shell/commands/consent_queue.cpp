#include "shell/commands/consent_queue.hpp"

#include <algorithm>
#include <utility>

namespace pontra::commands {

bool ConsentQueue::arrive(std::string session) {
  std::lock_guard lock(mu_);
  if (!shown_ || *shown_ == session) {
    shown_ = std::move(session);
    return true;
  }
  if (std::find(line_.begin(), line_.end(), session) == line_.end()) line_.push_back(std::move(session));
  return false;
}

std::optional<std::string> ConsentQueue::done(std::string_view session) {
  std::lock_guard lock(mu_);
  if (!shown_ || *shown_ != session) {
    std::erase(line_, session);
    return std::nullopt;
  }
  shown_.reset();
  if (line_.empty()) return std::nullopt;
  shown_ = std::move(line_.front());
  line_.pop_front();
  return shown_;
}

bool ConsentQueue::waiting(std::string_view session) const {
  std::lock_guard lock(mu_);
  return std::find(line_.begin(), line_.end(), session) != line_.end();
}

std::optional<std::string> ConsentQueue::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<std::string> ConsentQueue::line() const {
  std::lock_guard lock(mu_);
  return {line_.begin(), line_.end()};
}

ConsentQueue& consent_queue() {
  static ConsentQueue* queue = new ConsentQueue;
  return *queue;
}

}  // namespace pontra::commands
