// Pointer moves of a viewer from the message handler through the session's input thread and the input guard to
// XTEST, beside a plain loop of the same XTEST moves on the same server (the limit). Throughput is moves per
// second over batches that stay within the input queue; the latency runs time one move from its post until the
// X server reports the pointer there. Run it on an X server, for example: xvfb-run -a session_input_bench

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "engine/capture/x11_input.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/session/readers.hpp"
#include "engine/session/shared.hpp"

namespace {

using namespace pontra;

// Below the input queue's 1,024 events, so the batch is never cut by a full queue.
constexpr int kBatch = 512;

struct Desktop {
  xcb_connection_t* probe = nullptr;  // a connection of its own that asks where the pointer is
  xcb_window_t root = 0;
  int width = 0;
  std::shared_ptr<session::SessionShared> session;
};

Desktop& desktop() {
  static Desktop d = [] {
    Desktop out;
    if (capture::x11_state() == nullptr) return out;
    out.probe = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(out.probe)) return out;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(out.probe)).data;
    out.root = screen->root;
    out.width = screen->width_in_pixels;
    out.session = std::make_shared<session::SessionShared>();
    out.session->session_id = "bench";
    out.session->platform = std::make_shared<platform::LinuxPlatform>(platform::LinuxPlatformOptions{});
    return out;
  }();
  return d;
}

bool ready(benchmark::State& state) {
  if (!desktop().session || desktop().width < 2) {
    state.SkipWithError("needs an X server with XTEST on DISPLAY");
    return false;
  }
  return true;
}

// A fraction of the display that lands on pixel column `px` whether the position is rounded or cut.
double column(int px) { return (px + 0.25) / (desktop().width - 1); }

int pointer_x() {
  Desktop& d = desktop();
  auto* reply = xcb_query_pointer_reply(d.probe, xcb_query_pointer(d.probe, d.root), nullptr);
  const int x = reply ? reply->root_x : -1;
  std::free(reply);
  return x;
}

// False when the pointer did not get there within a second. Between two questions the asking thread pauses
// `pause`, so that on few cores it does not take the time of the thread it waits for.
bool until_pointer_at(int px, std::chrono::microseconds pause = {}) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (pointer_x() != px) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "pointer at %d, not %d\n", pointer_x(), px);
      return false;
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return true;
}

void session_move(int px) {
  session::apply_viewer_msg(*desktop().session, desktop().session->inbox, session::viewer_msg::Mm{column(px), 0.5});
}

void plain_move(int px) { capture::x11_move_pointer(0, column(px), 0.5); }

template <void (*Move)(int)>
void throughput(benchmark::State& state) {
  if (!ready(state)) return;
  const int span = std::min(desktop().width - 1, 1000);
  int px = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) Move(px = (px + 1) % span);
    if (!until_pointer_at(px, std::chrono::microseconds(200))) {
      state.SkipWithError("the pointer did not arrive");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

template <void (*Move)(int)>
void latency(benchmark::State& state) {
  if (!ready(state)) return;
  int px = 0;
  for (auto _ : state) {
    px = px == 10 ? 20 : 10;
    Move(px);
    if (!until_pointer_at(px)) {
      state.SkipWithError("the pointer did not arrive");
      return;
    }
  }
}

void BM_PlainXtestMoves(benchmark::State& state) { throughput<plain_move>(state); }
void BM_SessionPointerMoves(benchmark::State& state) { throughput<session_move>(state); }
void BM_PlainXtestMoveLatency(benchmark::State& state) { latency<plain_move>(state); }
void BM_SessionPostToInjectionLatency(benchmark::State& state) { latency<session_move>(state); }

BENCHMARK(BM_PlainXtestMoves)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionPointerMoves)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainXtestMoveLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SessionPostToInjectionLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
