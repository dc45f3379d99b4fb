// One 1 GiB "file" blob sent with the host's blob sender on one peer connection and staged by the blob receiver on
// another, over 127.0.0.1, beside the raw data channel carrying 8 KiB messages and a plain TCP copy over loopback
// (the limit) in the same run. Prints MiB/s and CPU seconds per GiB of each and the ratios.
//
// PONTRA_BENCH_MIB sets the size in MiB (1024 by default). The source file and the staging folder live in /dev/shm,
// so the disk takes no part.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/session/rtc_channel.hpp"
#include "engine/transfer/blob_send.hpp"
#include "engine/transfer/receive.hpp"
#include "support/fake_platform.hpp"

namespace {

using namespace pontra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kRawMessage = 8192;
constexpr std::size_t kHighWater = 4u << 20;
constexpr std::size_t kLowWater = 1u << 20;

struct Measure {
  double seconds = 0;
  double cpu = 0;
};

double cpu_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class F>
Measure timed(F run) {
  const double c0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = cpu_now() - c0;
  return m;
}

// --- TCP over loopback ---

bool tcp_copy(std::size_t total) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) return false;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread sender([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::vector<char> buf(1 << 16, 'x');
    for (std::size_t sent = 0; sent < total;) {
      const ssize_t n = ::write(s, buf.data(), std::min(buf.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(s);
  });
  const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(c, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  sender.join();
  ::close(c);
  ::close(ls);
  return got == total;
}

// --- Two peer connections, each on its own strand, a "clip-bin" channel from A to B ---

class Pair {
 public:
  // `blob`: B's end goes to the blob receiver; otherwise B counts the bytes it gets.
  explicit Pair(bool blob)
      : blob_(blob),
        runtime_(rt::Runtime::Options{4, {}}),
        strand_(rt::make_strand(runtime_.executor())),
        strand_b_(rt::make_strand(runtime_.executor())) {
    on(strand_, [this] {
      rtc::PeerConnectionConfig c;
      c.local_addresses = {"127.0.0.1"};
      a_ = rtc::PeerConnection::create(strand_, c).value();
      a_->on_local_candidate(
          [this](rtc::IceCandidateInit i) { rt::post_to(strand_b_, [this, i] { hand(*b_, early_b_, i); }); });
      rtc::DataChannelOptions o;
      o.label = "clip-bin";
      tx_ = a_->create_data_channel(o).value();
      tx_->set_buffered_amount_low_threshold(kLowWater);
      if (blob_) {
        tx_channel_ = session::rtc_peer_channel(strand_, tx_);
      } else {
        tx_->on_buffered_amount_low([this] { pump(); });
      }
      tx_->on_open([this] { signal([this] { open_ = true; }); });
      return 0;
    });
    on(strand_b_, [this] {
      rtc::PeerConnectionConfig c;
      c.local_addresses = {"127.0.0.1"};
      b_ = rtc::PeerConnection::create(strand_b_, c).value();
      b_->on_local_candidate(
          [this](rtc::IceCandidateInit i) { rt::post_to(strand_, [this, i] { hand(*a_, early_a_, i); }); });
      b_->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
        rx_ = ch;
        if (blob_) {
          rx_channel_ = session::rtc_peer_channel(strand_b_, ch);
          signal([] {});
        } else {
          ch->on_message([this](rtc::DataChannel::Message m) {
            const auto n = m.data.size();
            signal([this, n] { received_ += n; });
          });
        }
      });
      return 0;
    });
    auto offer = on(strand_, [this] {
      auto d = a_->create_offer().value();
      (void)a_->set_local_description(d);
      return d;
    });
    auto answer = on(strand_b_, [&] {
      (void)b_->set_remote_description(offer);
      flush(*b_, early_b_);
      auto d = b_->create_answer().value();
      (void)b_->set_local_description(d);
      return d;
    });
    on(strand_, [&] {
      (void)a_->set_remote_description(answer);
      flush(*a_, early_a_);
      return 0;
    });
    ok_ = wait([this] { return open_ && (!blob_ || rx_channel_ != nullptr); }, 20s);
  }
  ~Pair() {
    on(strand_, [this] {
      a_.reset();
      return 0;
    });
    on(strand_b_, [this] {
      b_.reset();
      return 0;
    });
    runtime_.stop(5s);
  }

  bool ok() const { return ok_; }
  rt::Runtime& runtime() { return runtime_; }
  std::shared_ptr<session::PeerChannel> tx_channel() { return tx_channel_; }
  std::shared_ptr<session::PeerChannel> rx_channel() { return rx_channel_; }

  bool raw(std::size_t total) {
    on(strand_, [&] {
      message_ = rtc::Bytes(kRawMessage, 0x5a);
      left_ = total / kRawMessage;
      pump();
      return 0;
    });
    return wait([&] { return received_ >= (total / kRawMessage) * kRawMessage; }, 300s);
  }

 private:
  template <class F>
  auto on(const rt::Executor& ex, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    rt::post_to(ex, [&task] { task(); });
    return fut.get();
  }
  template <class F>
  void signal(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  template <class P>
  bool wait(P p, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, p);
  }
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
  void pump() {
    while (left_ > 0 && tx_->buffered_amount() < kHighWater) {
      if (!tx_->send_binary(message_)) break;
      --left_;
    }
  }

  bool blob_;
  rt::Runtime runtime_;
  rt::Executor strand_, strand_b_;
  std::unique_ptr<rtc::PeerConnection> a_, b_;
  std::shared_ptr<rtc::DataChannel> tx_, rx_;
  std::shared_ptr<session::PeerChannel> tx_channel_, rx_channel_;
  std::vector<rtc::IceCandidateInit> early_a_, early_b_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t received_ = 0;
  rtc::Bytes message_;
  std::size_t left_ = 0;
  bool ok_ = false;
};

// The send of the blob until the receiver has placed it; the set-up is not measured.
std::optional<Measure> blob_run(std::size_t total, const fs::path& shm) {
  Pair pair(true);
  if (!pair.ok()) return std::nullopt;
  const auto source = shm / "source.bin";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 13);
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      if (::write(fd, chunk.data(), std::min(chunk.size(), total - done)) < 0) return std::nullopt;
    }
    ::close(fd);
  }
  auto [tx_host, rx_host] = rt::Channel<session::SessionToHost>();
  auto [tx_host_b, rx_host_b] = rt::Channel<session::SessionToHost>();
  auto perm = std::make_shared<session::PermSlot>();
  perm->set(session::Perm{.clipboard = true, .files = true});
  auto platform = std::make_shared<pontra::test::FakePlatform>();
  auto sender = std::make_shared<transfer::ClipShared>("bench-a", platform, perm, std::move(tx_host));
  auto receiver = std::make_shared<transfer::ClipShared>("bench-b", platform, perm, std::move(tx_host_b));
  transfer::clip_policy_set(*receiver, transfer::ClipPolicy{true, true});
  sender->clip_bin.set(pair.tx_channel());
  transfer::ClipReceiveEnv env;
  env.pool = &pair.runtime().blocking();
  env.tmp = shm / "tmp";
  fs::create_directories(*env.tmp);
  env.fm.mounts = std::vector<transfer::MountEntry>{
      transfer::MountEntry{"/", [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 50); }}};
  std::vector<session::FileEntry> files{session::FileEntry{0, "big.bin", total, false}};
  auto offer = pair.runtime().spawn(transfer::clip_offer_receive(receiver, env, 1, std::nullopt, files));
  if (!offer.wait_for(30s)) return std::nullopt;
  auto reading = pair.runtime().spawn(transfer::clip_bin_receive_task(receiver, env, pair.rx_channel()));
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  Result<void> sent = fail("not run");
  const Measure m = timed([&] {
    auto task = pair.runtime().spawn(
        [](transfer::ClipShared& clip, int file, std::uint64_t size, Result<void>& out) -> rt::Awaitable<void> {
          transfer::BlobSource source = transfer::BlobFile{file, {}};
          out = co_await transfer::clip_blob_send(clip, "file", size, 1u, 0u, std::nullopt, std::move(source));
        }(*sender, fd, total, sent));
    if (!task.wait_for(600s) || !sent) return false;
    for (int i = 0; i < 60000 && platform->clipboard_file_writes == 0; ++i) std::this_thread::sleep_for(1ms);
    return platform->clipboard_file_writes == 1;
  });
  ::close(fd);
  sender->clip_bin.set(nullptr);
  return m;
}

}  // namespace

int main() {
  std::size_t mib = 1024;
  if (const char* v = std::getenv("PONTRA_BENCH_MIB")) mib = std::strtoull(v, nullptr, 10);
  const std::size_t total = mib << 20;
  char tmpl[] = "/dev/shm/pontra-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path shm = tmpl;
  const double gib = static_cast<double>(total) / (1u << 30);
  const double mibs = static_cast<double>(total) / (1u << 20);

  const Measure tcp = timed([&] { return tcp_copy(total); });
  Measure raw;
  {
    Pair pair(false);
    if (!pair.ok()) return 1;
    raw = timed([&] { return pair.raw(total); });
  }
  const auto blob = blob_run(total, shm);
  if (!blob) {
    std::fprintf(stderr, "blob run failed\n");
    return 1;
  }
  std::error_code ec;
  fs::remove_all(shm, ec);

  auto row = [&](const char* name, const Measure& m) {
    std::printf("%-34s %9.1f MiB/s %8.2f CPU s/GiB\n", name, mibs / m.seconds, m.cpu / gib);
  };
  std::printf("%zu MiB over 127.0.0.1\n", mib);
  row("tcp copy (limit)", tcp);
  row("raw data channel, 8 KiB messages", raw);
  row("file blob, sender to receiver", *blob);
  std::printf("blob / raw channel: %.2f of the speed, %.2fx the CPU per GiB\n", raw.seconds / blob->seconds,
              blob->cpu / raw.cpu);
  std::printf("raw channel / tcp: %.2f of the speed\n", tcp.seconds / raw.seconds);
  return 0;
}
