#pragma once

// A scripted stand-in for the host's encoders: every build and encode is recorded, outputs come from a script,
// and the loop's dependencies are built over it with time as a value the test moves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/media/encoder_thread.hpp"

namespace pontra::media::test {

struct EncodeCall {
  std::string encoder;  // "main" or "refine"
  int build = 0;        // which build of that encoder
  bool key = false;     // a key frame was forced
  std::size_t width = 0;
  std::uint32_t bitrate = 0, fps = 0;  // the rates in force at the call
};

struct Script {
  std::mutex mu;
  std::vector<EncodeCall> calls;
  std::vector<capture::EncoderSettings> main_builds, refine_builds;
  std::vector<bool> first_choice;  // of each main build
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reconfigures;
  std::vector<std::optional<std::uint8_t>> qp_caps;  // every set_qp_max
  bool library = false;
  bool refine_build_fails = false;
  bool empty_output = false;  // every encode gives no data
  std::function<void()> on_encode;
  std::function<void()> on_build;

  std::vector<EncodeCall> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// The output's first NAL unit tells a key frame (IDR, type 5) from another (type 1).
inline bool fake_key(const std::vector<std::uint8_t>& au) { return au.size() > 4 && (au[4] & 0x1f) == 5; }

class FakeEncoder final : public capture::VideoEncoder {
 public:
  FakeEncoder(std::shared_ptr<Script> script, std::string role, int build, capture::EncoderSettings s)
      : script_(std::move(script)), role_(std::move(role)), build_(build), bitrate_(s.bitrate), fps_(s.fps) {}

  std::string_view name() const override { return role_ == "refine" ? "openh264" : "fake"; }
  Result<capture::EncodedFrame> encode(const capture::I420Frame& frame, bool key) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(script_->mu);
      script_->calls.push_back({role_, build_, key, frame.width, bitrate_, fps_});
      hook = script_->on_encode;
      if (script_->empty_output) return capture::EncodedFrame{};
    }
    if (hook) hook();
    const bool idr = key || !produced_;
    produced_ = true;
    return capture::EncodedFrame{{0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88, 0x80}, idr};
  }
  void reconfigure(std::uint32_t bitrate, std::uint32_t fps) override {
    bitrate_ = bitrate;
    fps_ = fps;
    std::lock_guard lock(script_->mu);
    script_->reconfigures.emplace_back(bitrate, fps);
  }
  void set_qp_max(std::optional<std::uint8_t> cap) override {
    std::lock_guard lock(script_->mu);
    script_->qp_caps.push_back(cap);
  }

 private:
  std::shared_ptr<Script> script_;
  std::string role_;
  int build_;
  std::uint32_t bitrate_, fps_;
  bool produced_ = false;
};

inline EncoderDeps fake_deps(const std::shared_ptr<Script>& script) {
  EncoderDeps d;
  d.make_encoder = [script](const capture::EncoderSettings& s,
                            bool first_choice) -> Result<std::unique_ptr<capture::VideoEncoder>> {
    std::function<void()> hook;
    int n = 0;
    {
      std::lock_guard lock(script->mu);
      script->main_builds.push_back(s);
      script->first_choice.push_back(first_choice);
      n = static_cast<int>(script->main_builds.size());
      hook = script->on_build;
    }
    if (hook) hook();
    return std::unique_ptr<capture::VideoEncoder>(std::make_unique<FakeEncoder>(script, "main", n, s));
  };
  d.openh264_build = [script](const capture::EncoderSettings& s,
                              std::uint8_t) -> Result<std::unique_ptr<capture::VideoEncoder>> {
    std::lock_guard lock(script->mu);
    if (script->refine_build_fails) return fail("OpenH264 niedostepny");
    script->refine_builds.push_back(s);
    const int n = static_cast<int>(script->refine_builds.size());
    return std::unique_ptr<capture::VideoEncoder>(std::make_unique<FakeEncoder>(script, "refine", n, s));
  };
  d.library_ready = [script] {
    std::lock_guard lock(script->mu);
    return script->library;
  };
  d.sleep = [](std::chrono::milliseconds) {};
  d.now = [] { return std::chrono::steady_clock::now(); };
  return d;
}

// A grey I420 picture whose luma starts with `mark` bytes of value 200 (a changed region of that size).
inline capture::I420Frame grey_picture(std::size_t w, std::size_t h, std::size_t mark = 0) {
  capture::I420Frame f;
  f.width = w;
  f.height = h;
  f.data.assign(w * h + 2 * (w / 2) * (h / 2), 128);
  for (std::size_t i = 0; i < mark && i < w * h; ++i) f.data[i] = 200;
  return f;
}

}  // namespace pontra::media::test
