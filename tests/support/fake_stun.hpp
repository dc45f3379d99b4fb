#pragma once

// A STUN stand-in on 127.0.0.1: it records when each 20-byte Binding Request came and answers it as told.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pontra::test {

class FakeStun {
 public:
  // success: a Binding Success with the request's transaction ID; error: a Binding Error; foreign_id: a success for
  // another transaction; none: silence.
  enum class Reply { none, success, error, foreign_id };

  explicit FakeStun(Reply reply = Reply::success);
  ~FakeStun();
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>" and "stun:127.0.0.1:<port>".
  std::string address() const;
  std::string url() const { return "stun:" + address(); }
  std::vector<std::chrono::steady_clock::time_point> arrivals();

 private:
  struct Impl;
  void serve();

  std::unique_ptr<Impl> impl_;
  Reply reply_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::thread thread_;
};

}  // namespace pontra::test
