#pragma once

// The shell's state of file-manager transfers and the path checks its commands share. One `FmX` is created empty
// with the shell and lives until the process ends: the final paths of this run's downloads (the only ones that
// may be revealed), the downloads in progress by receive id and the registered uploads by send token.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/protocol/blob.hpp"
#include "engine/transfer/fm_ops.hpp"
#include "engine/transfer/fs_checks.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::fmx {

// The beginning of a staging folder's name; listings hide every name that begins with it.
inline constexpr std::string_view kStagingPrefix = ".pontra-pobieranie-";
inline constexpr std::size_t kSegmentBufferBytes = 256 * 1024;
inline constexpr std::size_t kReadMaxBytes = 65'536;
inline constexpr std::size_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kMaxBytes = 107'374'182'400;  // 100 GiB; exactly this much passes

// One entry of a download as the page passes it: the sender's index, the relative path ("/" separators, its first
// part the downloaded item's name), the folder flag and the announced size.
struct Item {
  std::uint64_t i = 0;
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;
};
Result<Item> read_item(const json::Value& v);

// A file open for writing behind a buffer. Every write goes to an explicit position, so a failed write leaves the
// position where it was and the next attempt lands at the same place. Fault steps: "write" for every write to the
// file, "flush" for the write-out of the buffer at a segment's end.
class SegmentWriter {
 public:
  SegmentWriter(int fd, std::uint64_t position, std::filesystem::path path, transfer::FsFault fault);
  SegmentWriter(SegmentWriter&& other) noexcept;
  // The file held before is written out and closed first.
  SegmentWriter& operator=(SegmentWriter&& other) noexcept;
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;
  // Writes out what is buffered (a failure is ignored) and closes the file.
  ~SegmentWriter();

  // Copies `bytes` into the buffer when they fit; otherwise writes the buffer out and then `bytes` directly.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Writes the buffer out; `step` names the fault step. On failure the buffer is kept.
  Result<void> flush(std::string_view step = "flush");

 private:
  void close() noexcept;
  Result<void> write_at(std::span<const std::uint8_t> bytes, std::uint64_t at, std::string_view step);

  int fd_ = -1;
  std::uint64_t position_ = 0;  // where the buffer's first byte goes
  std::vector<std::uint8_t> buffer_;
  std::filesystem::path path_;
  transfer::FsFault fault_;
};

// The open segment of one receive: its file, its entry and the SHA-256 of its bytes alone.
struct FmSegment {
  SegmentWriter writer;
  std::size_t index = 0;
  session::BlobDigest sha;
};

// One download in progress.
struct FmRecv {
  std::filesystem::path staging;
  std::filesystem::path dest;  // real path
  std::vector<Item> files;
  std::vector<std::uint64_t> offsets;  // per entry: where its next segment must start
  std::optional<FmSegment> segment;
};

// The segment of one file being read for an upload.
struct SegmentHash {
  std::uint64_t next = 0;
  session::BlobDigest sha;
};

// One registered upload: the full path of entry i at position i, and the running digests of files being read.
struct FmSendSet {
  std::vector<std::filesystem::path> paths;
  std::unordered_map<std::uint64_t, SegmentHash> segments;
  // The file of the segment begun last, open from its first read to its digest so that its later reads need no
  // open of their own.
  std::optional<std::uint64_t> open_index;
  util::UniqueFd open_fd;
};

struct FmX {
  std::mutex revealable_mutex;
  std::vector<std::filesystem::path> revealable;
  std::mutex receives_mutex;
  std::unordered_map<std::uint32_t, FmRecv> receives;
  std::mutex sends_mutex;
  std::unordered_map<std::uint32_t, FmSendSet> sends;
  // The last send token handed out; the first send of a process gets 1. Wraps.
  std::atomic<std::uint32_t> next_send{0};

  // Test seams: failures injected into file-system steps, and the volumes the free-space test measures (unset:
  // the system's mounts).
  transfer::FsFault fault;
  std::optional<std::vector<transfer::MountEntry>> mounts;
};

// The protection tests' context for this process: the data folder and the program's identifier are protected.
transfer::FmContext fmx_context(const FmX& fmx, const std::filesystem::path& data_dir);

// The real path of an existing local file or folder: "bad_path" (empty, relative, a ".." component), "protected"
// (before or after resolving links), or the transfer error kind of a failed resolution.
Result<std::filesystem::path> check_local_path(const transfer::FmContext& ctx, std::string_view path);
// A relative path safe to join under a folder: no "\", no ":", not absolute, no "." at its start and no "..";
// empty parts and inner "." parts are dropped. Nothing when refused.
std::optional<std::filesystem::path> join_relative_path(std::string_view rel);
// `dest` joined with the staging prefix and 16 hexadecimal digits of the SHA-256 of dest, a line feed and `src`.
std::filesystem::path fmx_staging_dir(const std::filesystem::path& dest, std::string_view src);
// The downloaded item's name test: one root for every entry, a hidden root only under its own name, and the root
// in `dest` neither protected nor a start-up location. "bad_offer", "protected", "autostart".
Result<void> fmx_check_root(const transfer::FmContext& ctx, const std::filesystem::path& dest, std::string_view src,
                            const std::vector<Item>& files);

// `a + b`, held at the largest value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace pontra::fmx
