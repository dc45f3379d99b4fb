#pragma once

// Lossless still pictures of the shown display on the viewer's "lossless" channel, next to the video: one PNG
// file in pieces of 8192 bytes, with back-pressure on the channel's queue and a cancel when the picture on screen
// moves on.
//
// Messages (binary, little-endian): 1 first piece {u32 id, u32 total length, u16 width, u16 height, piece};
// 2 next piece {u32 id, piece}; 3 cancel {u32 id}. The loop's own cancel carries id 0.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/blocking_pool.hpp"
#include "engine/rt/task.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {

inline constexpr std::size_t kStillPiece = 8192;
inline constexpr std::size_t kStillQueueLimit = 65536;
inline constexpr std::size_t kStillMaxBytes = 33554432;
inline constexpr std::uint32_t kStillMaxSide = 65536;  // exclusive
inline constexpr rt::Duration kStillPoll = std::chrono::milliseconds(4);

std::vector<std::uint8_t> still_first_piece(std::uint32_t id, std::uint32_t total, std::uint16_t width,
                                            std::uint16_t height, std::span<const std::uint8_t> piece);
std::vector<std::uint8_t> still_next_piece(std::uint32_t id, std::span<const std::uint8_t> piece);
std::vector<std::uint8_t> still_cancel(std::uint32_t id);

// What the loop hands one still-picture task; `busy` is set by the loop and cleared by the task on every path.
struct StillJob {
  std::shared_ptr<PeerChannel> channel;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<std::atomic<std::uint32_t>> generation;
  // Set once the channel's reader saw it close.
  std::shared_ptr<std::atomic<bool>> channel_closed;
  rt::BlockingPool* pool = nullptr;  // where the platform's picture is taken
  std::uint32_t display = 0;
  std::uint32_t id = 0;
};

// Takes the display's still picture through the platform on the blocking pool and sends it. Sends nothing for no
// picture, an empty one, one above 32 MiB or one with a side of 65536 or more. Gives up with a cancel of its own
// id when the generation moves away from `id` or the platform holds pictures back; ends silently when a send
// fails, the channel closes or the session is ending.
rt::Awaitable<void> still_image_task(std::shared_ptr<SessionShared> shared, StillJob job);

}  // namespace pontra::session
