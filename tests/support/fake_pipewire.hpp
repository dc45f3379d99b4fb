#pragma once

// A PipeWire table of plain functions that record what the capture stream calls, so the stream can be started,
// fed buffers and torn down without a daemon. One fake is current at a time (the functions reach it through a
// process-wide pointer); the test calls the stream's callbacks through it as the thread loop would.

#include <pipewire/stream.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capture/pipewire_lib.hpp"

namespace pontra::test {

// One buffer with one mapped plane, as the stream's dequeue hands it out.
struct FakePwBuffer {
  std::vector<std::uint8_t> memory;
  spa_chunk chunk{};
  spa_data data{};
  spa_buffer buffer{};
  pw_buffer pw{};

  // `bytes` at `offset` in a plane of max(offset + bytes, max_size) bytes; the chunk names them with `stride`.
  FakePwBuffer(std::vector<std::uint8_t> bytes, std::int32_t stride, std::uint32_t offset = 0,
               std::uint32_t max_size = 0);
  FakePwBuffer(const FakePwBuffer&) = delete;
  FakePwBuffer& operator=(const FakePwBuffer&) = delete;
};

class FakePipeWire {
 public:
  FakePipeWire();
  ~FakePipeWire();
  FakePipeWire(const FakePipeWire&) = delete;
  FakePipeWire& operator=(const FakePipeWire&) = delete;

  const capture::PipeWireLibrary* library() const { return &table_; }

  // The entry points called, by name without the "pw_" prefix, oldest first.
  std::vector<std::string> calls;
  // The call (by the same name) that fails: null or a negative result.
  std::string fail_at;
  // Runs inside every call after it is recorded, with its name.
  std::function<void(const std::string&)> on_call;

  // What the stream was given.
  std::string loop_name, stream_name;
  std::vector<std::pair<std::string, std::string>> properties;
  int remote_fd = -1;  // kept until the core is disconnected, as PipeWire does; closed on a failed connect
  std::uint32_t target = 0;
  int direction = -1;
  std::uint32_t flags = 0;
  std::vector<std::vector<std::uint8_t>> connect_params;
  std::vector<std::vector<std::vector<std::uint8_t>>> updates;  // the parameters of each update call

  // The buffers the next dequeues hand out, and those given back.
  std::deque<pw_buffer*> ready;
  std::vector<pw_buffer*> given_back;

  // The stream callbacks, as the thread loop calls them.
  void param_changed(std::uint32_t id, const spa_pod* param);
  void process();
  void state_changed(pw_stream_state state, const char* error);
  bool listening() const { return events_ != nullptr; }

  // Internal: reached by the table's functions.
  static FakePipeWire& current();
  bool record(const char* name);
  void set_listener(const pw_stream_events* events, void* data) {
    events_ = events;
    data_ = data;
  }

 private:
  capture::PipeWireLibrary table_;
  const pw_stream_events* events_ = nullptr;
  void* data_ = nullptr;
};

}  // namespace pontra::test
