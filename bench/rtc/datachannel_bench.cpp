// Data-channel throughput over 127.0.0.1, one reliable ordered channel, binary messages sent as fast as the
// sender's buffer allows: two of our PeerConnections beside two webrtcbin peers in the same run (the anchor).
// Reported in MiB/s of message payload that reached the receiver.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "webrtcbin_peer.hpp"

namespace {

using namespace pontra;
using namespace std::chrono_literals;

constexpr std::size_t kBytesPerIteration = 64u << 20;
// The sender keeps at most this much queued; the low mark wakes it.
constexpr std::size_t kHighWater = 4u << 20;
constexpr std::size_t kLowWater = 1u << 20;

// Counts what arrived and wakes the waiting benchmark thread.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes = 0;
  bool ready = false;

  void add(std::size_t n) {
    {
      std::lock_guard lock(mu);
      bytes += n;
    }
    cv.notify_all();
  }
  bool wait_bytes(std::size_t target, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return bytes >= target; });
  }
  void set_ready() {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  }
  bool wait_ready(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ready; });
  }
};

// Two PeerConnections, each on its own strand as two processes would be, and a channel from A to B.
class OurPair {
 public:
  OurPair()
      : runtime_(rt::Runtime::Options{4, {}}),
        strand_(rt::make_strand(runtime_.executor())),
        strand_b_(rt::make_strand(runtime_.executor())) {
    on([this] {
      rtc::PeerConnectionConfig c;
      c.local_addresses = {"127.0.0.1"};
      a_ = rtc::PeerConnection::create(strand_, c).value();
      a_->on_local_candidate(
          [this](rtc::IceCandidateInit i) { rt::post_to(strand_b_, [this, i] { hand(*b_, early_b_, i); }); });
      rtc::DataChannelOptions o;
      o.label = "clip-bin";
      tx_ = a_->create_data_channel(o).value();
      tx_->set_buffered_amount_low_threshold(kLowWater);
      tx_->on_open([this] { sink_.set_ready(); });
      tx_->on_buffered_amount_low([this] { pump(); });
    });
    on_b([this] {
      rtc::PeerConnectionConfig c;
      c.local_addresses = {"127.0.0.1"};
      b_ = rtc::PeerConnection::create(strand_b_, c).value();
      b_->on_local_candidate(
          [this](rtc::IceCandidateInit i) { rt::post_to(strand_, [this, i] { hand(*a_, early_a_, i); }); });
      b_->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
        rx_ = ch;
        ch->on_message([this](rtc::DataChannel::Message m) { sink_.add(m.data.size()); });
      });
    });
    auto offer = on([this] {
      auto d = a_->create_offer().value();
      (void)a_->set_local_description(d);
      return d;
    });
    auto answer = on_b([&] {
      (void)b_->set_remote_description(offer);
      flush(*b_, early_b_);
      auto d = b_->create_answer().value();
      (void)b_->set_local_description(d);
      return d;
    });
    on([&] {
      (void)a_->set_remote_description(answer);
      flush(*a_, early_a_);
    });
    ok_ = sink_.wait_ready(20s);
  }
  ~OurPair() {
    on([this] { a_.reset(); });
    on_b([this] { b_.reset(); });
    runtime_.stop(5s);
  }

  bool ok() const { return ok_; }
  std::size_t max_message_size() {
    return on([this] { return a_->max_message_size(); });
  }

  // Sends `total` bytes in messages of `size` and waits until B has them all.
  bool transfer(std::size_t size, std::size_t total) {
    const std::size_t start = on([&] {
      message_ = rtc::Bytes(size, 0x5a);
      left_ = total / size;
      std::lock_guard lock(sink_.mu);
      return sink_.bytes;
    });
    rt::post_to(strand_, [this] { pump(); });
    if (sink_.wait_bytes(start + (total / size) * size, 60s)) return true;
    on([&] {
      std::lock_guard lock(sink_.mu);
      std::fprintf(stderr, "stalled: received %zu of %zu, %zu messages unsent, %zu bytes buffered, state %s\n",
                   sink_.bytes - start, (total / size) * size, left_, tx_->buffered_amount(),
                   std::string(rtc::state_name(a_->state())).c_str());
    });
    return false;
  }

 private:
  template <class F>
  auto on(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    rt::post_to(strand_, [&task] { task(); });
    return fut.get();
  }

  template <class F>
  auto on_b(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    rt::post_to(strand_b_, [&task] { task(); });
    return fut.get();
  }

  // On the target's strand: candidates that come before its remote description wait for it.
  static void hand(rtc::PeerConnection& to, std::vector<rtc::IceCandidateInit>& early, const rtc::IceCandidateInit& c) {
    if (to.remote_description())
      (void)to.add_remote_candidate(c);
    else
      early.push_back(c);
  }
  static void flush(rtc::PeerConnection& to, std::vector<rtc::IceCandidateInit>& early) {
    for (const auto& c : early) (void)to.add_remote_candidate(c);
    early.clear();
  }

  // On the strand: fill the channel up to the high mark; the low-mark callback calls again.
  void pump() {
    while (left_ > 0 && tx_->buffered_amount() < kHighWater) {
      if (!tx_->send_binary(message_)) break;  // queue full: the low mark resumes
      --left_;
    }
  }

  rt::Runtime runtime_;
  rt::Executor strand_, strand_b_;
  std::unique_ptr<rtc::PeerConnection> a_, b_;
  std::shared_ptr<rtc::DataChannel> tx_, rx_;
  std::vector<rtc::IceCandidateInit> early_a_, early_b_;
  Sink sink_;
  rtc::Bytes message_;
  std::size_t left_ = 0;
  bool ok_ = false;
};

// Two webrtcbin peers, a channel from A to B; the benchmark thread sends.
class WebrtcbinPair {
 public:
  WebrtcbinPair() {
    a_ = std::make_unique<rtc::test::WebrtcbinPeer>();
    b_ = std::make_unique<rtc::test::WebrtcbinPeer>();
    a_->on_candidate = [this](std::string l) { queue(true, std::move(l)); };
    b_->on_candidate = [this](std::string l) { queue(false, std::move(l)); };
    b_->on_channel = [this](std::shared_ptr<rtc::test::WebrtcbinChannel> ch) {
      ch->on_binary = [this](std::vector<std::uint8_t> m) { sink_.add(m.size()); };
      std::lock_guard lock(mu_);
      rx_ = ch;
    };
    tx_ = a_->create_channel("clip-bin");
    tx_->set_buffered_amount_low_threshold(kLowWater);
    tx_->on_open = [this] { sink_.set_ready(); };
    tx_->on_low = [this] { low_.notify_all(); };
    auto offer = a_->create_offer();
    if (!offer || !b_->set_remote(*offer, true)) return;
    auto answer = b_->create_answer();
    if (!answer || !a_->set_remote(*answer, false)) return;
    {
      std::lock_guard lock(mu_);
      described_ = true;
      for (auto& [to_b, line] : early_) (to_b ? b_ : a_)->add_candidate(line);
      early_.clear();
    }
    ok_ = sink_.wait_ready(20s);
  }
  ~WebrtcbinPair() {
    a_.reset();
    b_.reset();
  }

  bool ok() const { return ok_; }

  bool transfer(std::size_t size, std::size_t total) {
    std::size_t start;
    {
      std::lock_guard lock(sink_.mu);
      start = sink_.bytes;
    }
    const std::vector<std::uint8_t> message(size, 0x5a);
    for (std::size_t left = total / size; left > 0;) {
      if (tx_->buffered_amount() >= kHighWater) {
        std::unique_lock lock(low_mu_);
        low_.wait_for(lock, 10ms);  // the low mark wakes it; the limit covers a wake-up that came before the wait
        continue;
      }
      if (!tx_->send_binary(message)) return false;
      --left;
    }
    return sink_.wait_bytes(start + (total / size) * size, 60s);
  }

 private:
  // A candidate of A goes to B and the other way; both wait until the descriptions are set.
  void queue(bool from_a, std::string line) {
    std::lock_guard lock(mu_);
    if (!described_) {
      early_.emplace_back(from_a, std::move(line));
      return;
    }
    (from_a ? b_ : a_)->add_candidate(line);
  }

  std::mutex mu_;
  bool described_ = false;
  std::vector<std::pair<bool, std::string>> early_;
  std::unique_ptr<rtc::test::WebrtcbinPeer> a_, b_;
  std::shared_ptr<rtc::test::WebrtcbinChannel> tx_, rx_;
  std::mutex low_mu_;
  std::condition_variable low_;
  Sink sink_;
  bool ok_ = false;
};

void report(benchmark::State& state, std::size_t size, std::size_t moved) {
  state.counters["MiB/s"] =
      benchmark::Counter(static_cast<double>(moved) / (1024.0 * 1024.0), benchmark::Counter::kIsRate);
  state.counters["message_bytes"] = static_cast<double>(size);
}

// `message` 0 sends messages of the peer's maximum size.
void BM_Ours(benchmark::State& state, std::size_t message) {
  OurPair pair;
  if (!pair.ok()) return state.SkipWithError("our peer connections did not connect");
  const std::size_t size = message == 0 ? pair.max_message_size() : message;
  std::size_t moved = 0;
  for (auto _ : state) {
    if (!pair.transfer(size, kBytesPerIteration)) return state.SkipWithError("transfer did not finish");
    moved += (kBytesPerIteration / size) * size;
  }
  report(state, size, moved);
}

void BM_Webrtcbin(benchmark::State& state) {
  if (!rtc::test::WebrtcbinPeer::available()) return state.SkipWithError("webrtcbin is not installed");
  WebrtcbinPair pair;
  if (!pair.ok()) return state.SkipWithError("webrtcbin peers did not connect");
  std::size_t moved = 0;
  for (auto _ : state) {
    if (!pair.transfer(65536, kBytesPerIteration)) return state.SkipWithError("transfer did not finish");
    moved += kBytesPerIteration;
  }
  report(state, 65536, moved);
}

BENCHMARK_CAPTURE(BM_Ours, 64KiB, 65536)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Small messages as a file transfer sends them: the per-message cost, to set beside the 64 KiB rate.
BENCHMARK_CAPTURE(BM_Ours, 8KiB, 8192)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, max_message_size, 0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Webrtcbin)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
