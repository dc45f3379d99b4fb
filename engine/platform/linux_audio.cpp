// Sound through the sound server's command-line tools: "parec" records the computer's sound or the microphone as
// raw float samples, "pacat" plays the viewer's voice. One thread per tool moves the samples between its pipe and
// the engine.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/platform/audio_ring.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/util/child_process.hpp"

namespace pontra::platform {
namespace {

constexpr std::string_view kAudioLogTarget = "krv_core::platform_linux";
constexpr std::size_t kParecReadBytes = 3840;  // at most 960 samples, 10 ms
constexpr std::size_t kPacatBlockSamples = 960;
constexpr int kPacatPipeBytes = 4096;
constexpr const char* kComputerSound = "@DEFAULT_MONITOR@";
constexpr const char* kMicrophone = "@DEFAULT_SOURCE@";

// True when `program --version` starts and exits with status 0.
bool tool_works(const char* program) {
  util::ChildSpec spec;
  spec.argv = {program, "--version"};
  spec.in = util::ChildStdio::inherit;
  spec.out = util::ChildStdio::null;
  spec.err = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return false;
  const int status = child->wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the recording's output to its end, handing the whole samples of each read to the sink; the 0 to 3 bytes
// of an incomplete sample wait for the next read.
void parec_reader(util::UniqueFd pipe, std::shared_ptr<SampleSink> sink) {
  std::uint8_t buf[kParecReadBytes];
  std::size_t carry = 0;
  std::vector<float> samples;
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf + carry, sizeof buf - carry);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::size_t have = carry + static_cast<std::size_t>(n);
    const std::size_t count = have / 4;
    samples.resize(count);
    std::memcpy(samples.data(), buf, count * 4);  // little-endian floats, as this machine's
    sink->samples(samples);
    carry = have - count * 4;
    std::memmove(buf, buf + count * 4, carry);
  }
}

// The running recording: dropping it kills the tool and reaps it, then waits for the reader, which sees the end
// of the output, so the sink is called no more.
class ParecCapture final : public CaptureHandle {
 public:
  ParecCapture(util::ChildProcess child, std::thread reader) : child_(std::move(child)), reader_(std::move(reader)) {}
  ~ParecCapture() override {
    child_.kill();
    if (reader_.joinable()) reader_.join();
  }
  std::optional<json::Value> info() const override { return std::nullopt; }

 private:
  util::ChildProcess child_;
  std::thread reader_;
};

Result<std::unique_ptr<CaptureHandle>> parec_capture(const char* source, std::shared_ptr<SampleSink> sink) {
  util::ChildSpec spec;
  spec.argv = {"parec", "--raw", "--format=float32le", "--latency-msec=20",
               "-d",    source,  "--rate=48000",       "--channels=2"};
  spec.in = util::ChildStdio::null;
  spec.out = util::ChildStdio::pipe;
  spec.err = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return fail(std::move(child).error());  // "parec: " and the system's text
  if (!child->stdout_pipe().valid()) return fail("parec: brak wyjscia");
  std::thread reader;
  try {
    reader = std::thread([pipe = std::move(child->stdout_pipe()), sink = std::move(sink)]() mutable {
      pthread_setname_np(pthread_self(), "krv-parec");
      parec_reader(std::move(pipe), std::move(sink));
    });
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  log::info(kAudioLogTarget, "dzwiek: parec {} {} Hz, {} kanaly", source, 48000, 2);
  return std::unique_ptr<CaptureHandle>(new ParecCapture(std::move(*child), std::move(reader)));
}

// Writes all of `bytes`; false on any error other than an interruption, or a write of nothing.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Feeds the playback a steady stream: silence until the ring is primed, then 10 ms per block, until the stop
// flag is set or the tool stops reading (its pipe then fails with EPIPE: SIGPIPE is ignored by the program).
void pacat_writer(util::ChildProcess child, std::shared_ptr<media::AudioRing> ring,
                  std::shared_ptr<std::atomic<bool>> stop) {
  float block[kPacatBlockSamples];
  const int fd = child.stdin_pipe().get();
  while (!stop->load()) {
    (void)ring->take(block);
    if (!write_all(fd, reinterpret_cast<const std::uint8_t*>(block), sizeof block)) break;
  }
  child.stdin_pipe().reset();
  child.kill();
}

class PacatVoice final : public VoiceSink {
 public:
  PacatVoice(std::shared_ptr<media::AudioRing> ring, std::shared_ptr<std::atomic<bool>> stop)
      : ring_(std::move(ring)), stop_(std::move(stop)) {}
  ~PacatVoice() override { stop_->store(true); }
  void push(std::span<const float> samples) override { media::voice_sink_push(*ring_, samples); }

 private:
  std::shared_ptr<media::AudioRing> ring_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

Result<std::unique_ptr<VoiceSink>> pacat_voice_playback() {
  util::ChildSpec spec;
  spec.argv = {"pacat",
               "--playback",
               "--raw",
               "--format=float32le",
               "--latency-msec=40",
               "--client-name=Pontra",
               "--stream-name=voice",
               "--rate=48000",
               "--channels=2"};
  spec.in = util::ChildStdio::pipe;
  spec.out = util::ChildStdio::null;
  spec.err = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return fail(std::move(child).error());  // "pacat: " and the system's text
  if (!child->stdin_pipe().valid()) return fail("pacat: brak wejscia");
  // A small pipe keeps the writer's blocking writes on the playback's clock.
  (void)::fcntl(child->stdin_pipe().get(), F_SETPIPE_SZ, kPacatPipeBytes);
  auto ring = media::AudioRing::playback();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([child = std::move(*child), ring, stop]() mutable {
      pthread_setname_np(pthread_self(), "krv-pacat");
      pacat_writer(std::move(child), std::move(ring), std::move(stop));
    }).detach();
  } catch (const std::system_error& e) {
    stop->store(true);
    return fail(e.code().message());
  }
  log::info(kAudioLogTarget, "glos: pacat {} Hz", 48000);
  return std::unique_ptr<VoiceSink>(new PacatVoice(std::move(ring), std::move(stop)));
}

}  // namespace

bool parec_available() { return tool_works("parec"); }

Result<std::unique_ptr<CaptureHandle>> parec_microphone(std::shared_ptr<SampleSink> sink) {
  return parec_capture(kMicrophone, std::move(sink));
}

bool LinuxPlatform::has_parec() { return parec_available(); }

Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::capture_computer_sound(std::shared_ptr<SampleSink> sink) {
  return parec_capture(kComputerSound, std::move(sink));
}

bool LinuxPlatform::has_pacat() { return has_parec() && tool_works("pacat"); }

Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::capture_microphone(std::shared_ptr<SampleSink> sink) {
  return parec_microphone(std::move(sink));
}

Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::capture_microphone_from(const std::string&,
                                                                              std::shared_ptr<SampleSink> sink) {
  return parec_capture(kMicrophone, std::move(sink));
}

Result<std::unique_ptr<VoiceSink>> LinuxPlatform::voice_playback() { return pacat_voice_playback(); }

}  // namespace pontra::platform
