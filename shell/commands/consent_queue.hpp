#pragma once

// The consent windows of incoming requests, one at a time: the first request's window is shown, later requests
// wait in the order they came and the next window opens once the shown question is over (the session was admitted
// or ended). A flood of requests therefore never covers the screen with windows that each stay on top.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontra::commands {

class ConsentQueue {
 public:
  // A request for `session`; true when its window is to be shown now (no other question is shown, or this one is).
  bool arrive(std::string session);
  // The question of `session` is over: a waiting session leaves the line; the shown one gives its place to the
  // next in line, whose session is returned.
  std::optional<std::string> done(std::string_view session);
  // Whether `session` waits for its window.
  bool waiting(std::string_view session) const;

  std::optional<std::string> shown() const;
  std::vector<std::string> line() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> shown_;
  std::deque<std::string> line_;
};

// The program's one queue.
ConsentQueue& consent_queue();

}  // namespace pontra::commands
