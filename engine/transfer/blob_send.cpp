#include "engine/transfer/blob_send.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "engine/protocol/blob.hpp"
#include "engine/rt/async.hpp"

namespace pontra::transfer {

namespace {

bool stopped(const ClipShared& clip, const std::shared_ptr<std::atomic<bool>>& cancel) {
  return (cancel && cancel->load(std::memory_order_acquire)) || clip.ending.load(std::memory_order_acquire);
}

// The next block of at most 64 KiB, never past `left` bytes; empty at the end of the source.
Result<std::vector<std::uint8_t>> next_block(BlobSource& source, std::size_t& pos, std::uint64_t left,
                                             const std::function<void(std::size_t)>& on_read) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlobBlockBytes, left));
  if (auto* mem = std::get_if<std::vector<std::uint8_t>>(&source)) {
    const auto n = std::min(want, mem->size() - std::min(pos, mem->size()));
    std::vector<std::uint8_t> block(mem->begin() + static_cast<std::ptrdiff_t>(pos),
                                    mem->begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return block;
  }
  auto& file = std::get<BlobFile>(source);
  auto cap = want;
  if (file.limit) cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, *file.limit));
  if (cap == 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> block(cap, 0);
  ssize_t n = 0;
  do {
    n = ::read(file.fd, block.data(), block.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(std::strerror(errno), errno);
  block.resize(static_cast<std::size_t>(n));
  if (file.limit) *file.limit -= static_cast<std::uint64_t>(n);
  if (on_read) on_read(static_cast<std::size_t>(n));
  return block;
}

// "blob_abort"; its result does not matter.
rt::Awaitable<void> send_abort(session::PeerChannel& channel, const session::BlobSender& blob) {
  std::string text = blob.abort_json();
  (void)co_await channel.send_text(std::move(text));
}

// Waits until the channel's queue is below the limit; empty then, else why the blob ends ("cancelled", or
// "kanal clip-bin stoi" when the queue has not fallen for kPaceStall).
rt::Awaitable<std::string> wait_for_room(ClipShared& clip, session::PeerChannel& channel, bool file_kind,
                                         const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto limit = [&] {
    std::uint64_t l = clip.send_limit.load(std::memory_order_relaxed);
    return file_kind ? std::max(l, kFilePaceFloor) : l;
  };
  std::uint64_t buffered = co_await channel.buffered_amount();
  auto stall_from = clip.pacing->now();
  auto lowest = buffered;
  while (buffered >= limit()) {
    if (stopped(clip, cancel)) co_return "cancelled";
    if (clip.pacing->now() - stall_from >= kPaceStall) co_return "kanal clip-bin stoi";
    co_await clip.pacing->sleep(kPaceSleep);
    buffered = co_await channel.buffered_amount();
    if (buffered < lowest) {
      lowest = buffered;
      stall_from = clip.pacing->now();
    }
  }
  co_return std::string();
}

}  // namespace

rt::Awaitable<Result<void>> clip_blob_send(ClipShared& clip, std::string kind, std::uint64_t size,
                                           std::optional<std::uint32_t> offer, std::optional<std::uint32_t> item,
                                           std::optional<std::uint64_t> at, BlobSource source,
                                           std::shared_ptr<std::atomic<bool>> cancel,
                                           std::function<void(std::size_t)> on_read) {
  auto channel = clip.clip_bin.copy();
  if (!channel) co_return fail("brak kanalu clip-bin");
  auto guard = co_await clip.send_lock.lock();

  session::BlobSender blob(session::bin_msg::Blob{clip_take_id(clip), kind, size, offer, item, at});
  std::string header = blob.header_json();
  if (auto r = co_await channel->send_text(std::move(header)); !r) co_return fail(r.error());

  const bool file_kind = kind == "file" || kind == "fm";
  std::size_t pos = 0;
  for (;;) {
    auto block = next_block(source, pos, size - blob.sent(), on_read);
    if (!block) co_return fail(block.error());
    if (block->empty()) break;
    if (stopped(clip, cancel)) {
      co_await send_abort(*channel, blob);
      co_return fail("cancelled");
    }
    // Paced by the channel's queue once a block (the limit may change between blocks); the block's pieces then go
    // to the channel in one hand-off.
    if (auto why = co_await wait_for_room(clip, *channel, file_kind, cancel); !why.empty()) {
      co_await send_abort(*channel, blob);
      co_return fail(std::move(why));
    }
    std::vector<std::vector<std::uint8_t>> pieces;
    pieces.reserve((block->size() + session::kHostPieceBytes - 1) / session::kHostPieceBytes);
    for (std::size_t off = 0; off < block->size(); off += session::kHostPieceBytes) {
      const auto n = std::min(session::kHostPieceBytes, block->size() - off);
      std::span<const std::uint8_t> piece(block->data() + off, n);
      if (auto r = blob.piece(piece); !r) co_return fail(r.error());
      pieces.emplace_back(piece.begin(), piece.end());
    }
    if (auto r = co_await channel->send_binaries(std::move(pieces)); !r) co_return fail(r.error());
  }
  // A source that ended before the announced size changed since it was offered.
  auto end = blob.end();
  if (!end) {
    co_await send_abort(*channel, blob);
    co_return fail("changed");
  }
  std::string end_text = std::move(*end);
  if (auto r = co_await channel->send_text(std::move(end_text)); !r) co_return fail(r.error());
  co_return Result<void>{};
}

}  // namespace pontra::transfer
