#pragma once

// A headless sound server for one test: PulseAudio's daemon with a null sink as its only (and so default) sink and
// its native protocol on a private socket, its runtime folder, home and log in a temporary folder, and no
// configuration read. Clients started by the test reach it through PULSE_SERVER, which use() sets in the process's
// environment, so every child started afterwards plays into the null sink. The sink's monitor records what it
// plays. Stopped (and reaped) when the object goes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/child_process.hpp"
#include "engine/util/result.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

// parec on the sink's monitor: signed 16-bit samples, 48 kHz, two channels interleaved, collected on a thread of
// its own until the object goes.
class SoundRecorder {
 public:
  explicit SoundRecorder(util::ChildProcess parec);
  ~SoundRecorder();
  SoundRecorder(const SoundRecorder&) = delete;
  SoundRecorder& operator=(const SoundRecorder&) = delete;

  // What has been recorded so far.
  std::vector<std::int16_t> samples() const;

 private:
  util::ChildProcess parec_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
  std::thread reader_;
};

class SoundServer {
 public:
  static constexpr const char* kSink = "pontra_test";

  // The running server, or why it cannot run here (the program is missing, or it exited or did not come up,
  // with its log).
  static Result<std::unique_ptr<SoundServer>> start();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // "unix:<socket>", the clients' PULSE_SERVER.
  std::string address() const;
  // The variables that point a client at this server.
  std::vector<std::pair<std::string, std::string>> client_env() const;
  // Points this process's clients (and the children it starts from now on) at this server, until it goes.
  void use();
  // Starts recording the sink's monitor.
  Result<std::unique_ptr<SoundRecorder>> record() const;
  std::string log() const;

 private:
  SoundServer() = default;

  TempDir dir_;
  std::optional<util::ChildProcess> daemon_;
  bool used_ = false;
};

}  // namespace pontra::test
