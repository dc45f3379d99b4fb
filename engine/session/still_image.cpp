#include "engine/session/still_image.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"

namespace pontra::session {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Clears the busy flag however the task ends.
struct BusyClear {
  std::shared_ptr<std::atomic<bool>> busy;
  ~BusyClear() {
    if (busy) busy->store(false);
  }
};

}  // namespace

std::vector<std::uint8_t> still_first_piece(std::uint32_t id, std::uint32_t total, std::uint16_t width,
                                            std::uint16_t height, std::span<const std::uint8_t> piece) {
  std::vector<std::uint8_t> out;
  out.reserve(13 + piece.size());
  out.push_back(1);
  put_u32(out, id);
  put_u32(out, total);
  put_u16(out, width);
  put_u16(out, height);
  out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::vector<std::uint8_t> still_next_piece(std::uint32_t id, std::span<const std::uint8_t> piece) {
  std::vector<std::uint8_t> out;
  out.reserve(5 + piece.size());
  out.push_back(2);
  put_u32(out, id);
  out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::vector<std::uint8_t> still_cancel(std::uint32_t id) {
  std::vector<std::uint8_t> out;
  out.push_back(3);
  put_u32(out, id);
  return out;
}

rt::Awaitable<void> still_image_task(std::shared_ptr<SessionShared> shared, StillJob job) {
  BusyClear clear{job.busy};
  auto platform = shared->platform;
  std::optional<platform::StillImage> image;
  // Named before it is awaited: g++ 12 destroys a temporary's captures twice inside a co_await expression.
  std::function<std::optional<platform::StillImage>()> take = [platform, display = job.display] {
    return platform->display_still_image(display);
  };
  try {
    image = co_await rt::spawn_blocking(*job.pool, take);
  } catch (...) {
    co_return;
  }
  if (!image) co_return;
  const auto current = [&] { return job.generation->load() == job.id && !platform->blackout_active(); };
  if (image->width >= kStillMaxSide || image->height >= kStillMaxSide || image->png.empty() ||
      image->png.size() > kStillMaxBytes || !current()) {
    co_return;
  }
  const auto gone = [&] { return shared->ending.load() || (job.channel_closed && job.channel_closed->load()); };

  const std::size_t total = image->png.size();
  const std::span<const std::uint8_t> bytes(image->png);
  std::size_t sent = 0;
  bool cancel = false;
  while (sent < total && !cancel) {
    // Back-pressure: at most one piece on top of the queue limit.
    while (co_await job.channel->buffered_amount() > kStillQueueLimit) {
      if (gone()) co_return;
      if (!current()) {
        cancel = true;
        break;
      }
      co_await rt::sleep_for(kStillPoll);
    }
    if (cancel || !current()) {
      cancel = true;
      break;
    }
    const std::size_t end = std::min(total, sent + kStillPiece);
    const auto piece = bytes.subspan(sent, end - sent);
    auto message = sent == 0 ? still_first_piece(job.id, static_cast<std::uint32_t>(total),
                                                 static_cast<std::uint16_t>(image->width),
                                                 static_cast<std::uint16_t>(image->height), piece)
                             : still_next_piece(job.id, piece);
    if (!co_await job.channel->send_binary(std::move(message))) co_return;
    sent = end;
  }
  if (cancel) (void)co_await job.channel->send_binary(still_cancel(job.id));
}

}  // namespace pontra::session
