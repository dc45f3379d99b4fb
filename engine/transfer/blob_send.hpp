#pragma once

// The host's one sender of blobs on "clip-bin": a header, the bytes in 8,192-byte pieces handed to the channel a
// block of 64 KiB at a time, each block paced by the channel's queue, then the end with the bytes' SHA-256, or an
// abort. One blob at a time per session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/result.hpp"

namespace pontra::transfer {

inline constexpr std::size_t kBlobBlockBytes = 65536;
inline constexpr std::uint64_t kFilePaceFloor = 2'097'152;
inline constexpr auto kPaceSleep = std::chrono::milliseconds(5);
inline constexpr auto kPaceStall = std::chrono::seconds(60);

// An open file read from its current position, at most `limit` bytes when given. The caller keeps the descriptor.
struct BlobFile {
  int fd = -1;
  std::optional<std::uint64_t> limit;
};
using BlobSource = std::variant<std::vector<std::uint8_t>, BlobFile>;

// Sends one blob of `size` announced bytes; at most that many are read from the source, and a source that ends
// before them aborts the blob with "changed". Fails with "brak kanalu clip-bin" (no channel: nothing sent, no id
// taken), "cancelled" (the flag or the session's end, seen at a block or while paced), "kanal clip-bin stoi" (the
// queue did not fall for 60 s), or the channel's or the read's error text. `on_read` hears every file read's size.
rt::Awaitable<Result<void>> clip_blob_send(ClipShared& clip, std::string kind, std::uint64_t size,
                                           std::optional<std::uint32_t> offer, std::optional<std::uint32_t> item,
                                           std::optional<std::uint64_t> at, BlobSource source,
                                           std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                                           std::function<void(std::size_t)> on_read = {});

}  // namespace pontra::transfer
