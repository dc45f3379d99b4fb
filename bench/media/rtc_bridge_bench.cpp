// Video frames through the loopback bridge: a producer thread builds type-0 frames of 1920x1080 and 3840x2160
// and leaves them in the FrameSlot; the writer sends them over the WebSocket to a client on 127.0.0.1 that
// acknowledges each one. Beside it, the limit: a plain Beast WebSocket server sending the same frames, built once
// beforehand, under the same acknowledgement rule, to the same client; and that server again with asynchronous
// writes and reads on one event-loop thread, which tells the event loop's part of the gap from the bridge's own.
//
// Reported per run: frames per second, process CPU per frame (client included, the same in both) and the kernel's
// part of it; for the bridge also the producer's building of the frames ("build_ms_per_frame", the one copy a frame
// needs) and the process CPU without it ("send_cpu_ms_per_frame"), which is the like of the limit's CPU, whose
// frame is built before its clock starts; context switches per frame, user-space copies per frame (the producer's build
// is the one; a frame whose buffer is not the one built counts another), and whether a reply to a request sent during
// the flood came before the next frame. The machine is often shared: compare runs with --benchmark_repetitions and
// --benchmark_enable_random_interleaving=true, so both sides see the same load.
//
// BM_Bridge's arguments: width, height, the runtime's worker threads (the bridge runs on a thread of its own beside
// them), and whether the producer builds every timed frame (1) or leaves the frames built in the untimed round (0,
// the limit's condition: the bridge's path alone).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/media/rtc_bridge.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"

namespace {

using namespace pontra;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kFrames = 120;
constexpr int kRequestEvery = 20;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// The process's kernel time and context switches so far, to tell the socket's cost from our own.
struct Usage {
  double sys = 0;
  double switches = 0;
  static Usage now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6,
            static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
  }
};

struct Planes {
  std::uint32_t w, h;
  media::Bytes y, u, v;
  Planes(std::uint32_t width, std::uint32_t height)
      : w(width), h(height), y(std::size_t{w} * h, 16), u(std::size_t{(w + 1) / 2} * ((h + 1) / 2), 128), v(u) {}
  media::Bytes build() const {
    media::Bytes out;
    build_into(out);
    return out;
  }
  void build_into(media::Bytes& out) const {
    const std::size_t cw = (w + 1) / 2;
    media::video_frame_into(out, w, h, {y.data(), w}, {u.data(), cw}, {v.data(), cw});
  }
};

struct ClientResult {
  int frames = 0;
  int replies_first = 0;  // replies that came before the next frame
  int requests = 0;
};

// The page's side for both servers: reads frames, acknowledges each; every kRequestEvery frames it sends a request
// before the acknowledgement and notes whether the reply comes before the next frame.
ClientResult run_client(websocket::stream<tcp::socket>& ws, int frames, bool requests) {
  ClientResult r;
  beast::flat_buffer buf;
  bool waiting_reply = false;
  while (r.frames < frames) {
    buf.clear();
    ws.read(buf);
    if (ws.got_text()) {
      if (waiting_reply) {
        ++r.replies_first;
        waiting_reply = false;
      }
      continue;
    }
    ++r.frames;
    waiting_reply = false;
    if (requests && r.frames % kRequestEvery == 0 && r.frames < frames) {
      ws.text(true);
      ws.write(asio::buffer(std::string(R"({"op":"ping","id":1})")));
      ++r.requests;
      waiting_reply = true;
    }
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"op":"frame_ack"})")));
  }
  return r;
}

void connect_client(websocket::stream<tcp::socket>& ws, std::uint16_t port, const std::string& target) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  ws.next_layer().connect(ep);
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.read_message_max(64u << 20);
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

void report(benchmark::State& state, int frames, double wall, double cpu, const Usage& u0, double copies,
            const ClientResult& c, double build_cpu = -1) {
  const Usage u1 = Usage::now();
  state.counters["fps"] = frames / wall;
  state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
  if (build_cpu >= 0) {
    state.counters["build_ms_per_frame"] = build_cpu * 1e3 / frames;
    state.counters["send_cpu_ms_per_frame"] = (cpu - build_cpu) * 1e3 / frames;
  }
  state.counters["sys_ms_per_frame"] = (u1.sys - u0.sys) * 1e3 / frames;
  state.counters["switches_per_frame"] = (u1.switches - u0.switches) / frames;
  state.counters["copies_per_frame"] = copies;
  if (c.requests > 0) state.counters["replies_before_next_frame"] = double(c.replies_first) / c.requests;
}

// The bridge: producer thread -> FrameSlot -> writer -> WebSocket -> client.
void BM_Bridge(benchmark::State& state) {
  const Planes planes(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  rt::Runtime runtime(rt::Runtime::Options{.workers = static_cast<unsigned>(state.range(2))});
  // 0: every frame is one built in the untimed round, as the limit's is; the bridge's own path without the memory
  // traffic of the build, which on a machine short of memory bandwidth slows the transfer running beside it.
  const bool build_each = state.range(3) != 0;

  std::mutex mu;
  std::condition_variable cv;
  const std::uint8_t* built = nullptr;  // the buffer last left in the slot
  long written = 0, foreign = 0;
  std::promise<std::shared_ptr<media::FrameSlot>> slot_promise;
  auto slot_future = slot_promise.get_future();

  media::RtcBridgeDeps deps;
  deps.on_binary_write = [&](const std::uint8_t* p) {
    std::lock_guard lock(mu);
    if (p != built) ++foreign;
    ++written;
    cv.notify_all();
  };
  struct NullPeer final : media::BridgePeer {
    rt::Awaitable<Result<void>> set_local_description(media::BridgeDescription) override { co_return Result<void>{}; }
    rt::Awaitable<Result<void>> set_remote_description(media::BridgeDescription) override { co_return Result<void>{}; }
    rt::Awaitable<Result<void>> add_candidate(media::BridgeCandidate) override { co_return Result<void>{}; }
    rt::Awaitable<json::Value> stats(std::shared_ptr<media::FrameSlot>) override { co_return json::Value::array(); }
    rt::Awaitable<Result<void>> voice(bool) override { co_return Result<void>{}; }
    rt::Awaitable<void> close() override { co_return; }
  };
  auto* promise = &slot_promise;
  deps.build_pc = [promise](const json::Value&, rt::Sender<std::string>, rt::BoundedSender<net::WsMessage>,
                            std::shared_ptr<media::FrameSlot> slot) -> rt::Awaitable<Result<media::BuiltPeer>> {
    promise->set_value(slot);
    return [](std::shared_ptr<media::FrameSlot>) -> rt::Awaitable<Result<media::BuiltPeer>> {
      co_return media::BuiltPeer{media::BridgeConn{{}, std::make_shared<NullPeer>()}, "sdp"};
    }(slot);
  };
  auto url = media::rtc_bridge_start(runtime, std::move(deps));
  if (!url) {
    state.SkipWithError(url.error().message.c_str());
    return;
  }
  const auto colon = url->rfind(':');
  const auto slash = url->find('/', colon);
  const auto port = static_cast<std::uint16_t>(std::stoi(url->substr(colon + 1, slash - colon - 1)));

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  connect_client(ws, port, url->substr(slash));
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"op":"offer","id":0,"channels":[]})")));
  auto slot = slot_future.get();
  beast::flat_buffer reply;
  ws.read(reply);

  // One round of kFrames frames: the producer and the page, until the page has had them all.
  double build_cpu = 0;  // the producer thread's CPU in the last round
  auto round = [&] {
    {
      std::lock_guard lock(mu);
      written = foreign = 0;
    }
    std::atomic<bool> stop{false};
    // Builds each frame ahead and leaves it in the slot once the one before has been taken, so a frame always
    // waits there when the page acknowledges; nothing is dropped.
    std::thread producer([&] {
      const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      for (long n = 0; n < kFrames && !stop; ++n) {
        // Built in the buffer of a frame already sent, as the decoder does.
        media::Bytes f = slot->spare();
        if (build_each || f.empty()) planes.build_into(f);
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return written >= n || stop; });
          built = f.data();
        }
        slot->put(std::move(f));
      }
      build_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });
    const ClientResult c = run_client(ws, kFrames, true);
    stop = true;
    cv.notify_all();
    producer.join();
    return c;
  };
  // Untimed, as the limit's frame is built before its clock starts: the slot's buffers exist and their pages are
  // mapped, so the timed rounds measure the frames, not the first allocations.
  round();
  for (auto _ : state) {
    const Usage u0 = Usage::now();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const ClientResult c = round();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    long w = 0, f = 0;
    {
      std::lock_guard lock(mu);
      w = written;
      f = foreign;
    }
    report(state, c.frames, wall, cpu, u0, 1.0 + (w > 0 ? double(f) / double(w) : 0.0), c, build_cpu);
    state.SetIterationTime(wall);
  }
  ws.next_layer().close();
}

// The timed rounds against a limit's server on `port`; the client's socket is shut when they are over.
void limit_rounds(benchmark::State& state, std::uint16_t port) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  connect_client(ws, port, "/");
  for (auto _ : state) {
    const Usage u0 = Usage::now();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const ClientResult c = run_client(ws, kFrames, false);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, c.frames, wall, process_cpu_seconds() - cpu0, u0, 0.0, c);
    state.SetIterationTime(wall);
  }
  beast::error_code ignored;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().close(ignored);
}

// A limit's server before it runs: the frame it sends, built once, and its acceptor on a loopback port.
struct LimitServer {
  explicit LimitServer(const benchmark::State& state)
      : frame(Planes(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1))).build()) {}
  const media::Bytes frame;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  const std::uint16_t port = acceptor.local_endpoint().port();
};

// The limit: a plain Beast server sending frames built once, one after each acknowledgement.
void BM_PlainBeast(benchmark::State& state) {
  LimitServer limit(state);
  const media::Bytes& frame = limit.frame;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(limit.acceptor.accept());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.accept();
    beast::flat_buffer buf;
    try {
      while (!stop) {
        ws.binary(true);
        ws.write(asio::buffer(frame));
        for (;;) {
          buf.clear();
          ws.read(buf);
          if (beast::buffers_to_string(buf.data()).find("frame_ack") != std::string::npos) break;
        }
      }
    } catch (const std::exception&) {
    }
  });
  limit_rounds(state, limit.port);
  stop = true;
  server.join();
}

// The limit's server with asynchronous writes and reads on one io_context thread: what the event loop's way of
// writing a large message costs by itself, beside the blocking limit.
void BM_PlainBeastAsync(benchmark::State& state) {
  LimitServer limit(state);
  const media::Bytes& frame = limit.frame;
  std::optional<websocket::stream<tcp::socket>> sws;
  beast::flat_buffer sbuf;
  std::function<void()> send_frame, read_ack;
  send_frame = [&] {
    sws->binary(true);
    sws->async_write(asio::buffer(frame), [&](beast::error_code ec, std::size_t) {
      if (!ec) read_ack();
    });
  };
  read_ack = [&] {
    sbuf.clear();
    sws->async_read(sbuf, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (beast::buffers_to_string(sbuf.data()).find("frame_ack") != std::string::npos)
        send_frame();
      else
        read_ack();
    });
  };
  limit.acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true));
    sws.emplace(std::move(socket));
    sws->auto_fragment(false);
    sws->async_accept([&](beast::error_code aec) {
      if (!aec) send_frame();
    });
  });
  std::thread server([&] { limit.ioc.run(); });
  limit_rounds(state, limit.port);
  asio::post(limit.ioc, [&] {
    beast::error_code ignored;
    if (sws) sws->next_layer().close(ignored);
  });
  server.join();
}

BENCHMARK(BM_PlainBeast)->Args({1920, 1080})->Args({3840, 2160})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBeastAsync)->Args({1920, 1080})->Args({3840, 2160})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bridge)
    ->Args({1920, 1080, 2, 1})
    ->Args({3840, 2160, 2, 1})
    ->Args({1920, 1080, 1, 1})
    ->Args({3840, 2160, 1, 1})
    ->Args({1920, 1080, 2, 0})
    ->Args({3840, 2160, 2, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
