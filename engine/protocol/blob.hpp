#pragma once

// Binary blobs on the "clip-bin" data channel: the JSON headers that frame them (`BinMsg`) and the sender's and
// receiver's accounting of one blob.
//
// One blob on the channel is a "blob" header (text), its bytes in any number of binary messages, then "blob_end"
// with the SHA-256 of exactly those bytes, or "blob_abort" to give up. Binary messages carry no id: they belong to
// the blob whose header came last, so a sender finishes one blob before it starts the next. Both sides are
// I/O-free: the caller moves the messages, these types count, digest and decide.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::session {

namespace bin_msg {

// Opens a blob of `size` bytes. `offer` and `i` name the transfer and its entry ("file", "fm"); `at` is the
// position in the file where a resumed blob's bytes start (unset: 0).
struct Blob {
  static constexpr std::string_view tag = "blob";
  std::uint32_t id = 0;
  std::string kind;  // "image", "file" or "fm"
  std::uint64_t size = 0;
  std::optional<std::uint32_t> offer;
  std::optional<std::uint32_t> i;
  std::optional<std::uint64_t> at;
  bool operator==(const Blob&) const = default;
};

// Closes blob `id`; `sha256` is the digest of its bytes as 64 lower-case hexadecimal digits.
struct BlobEnd {
  static constexpr std::string_view tag = "blob_end";
  std::uint32_t id = 0;
  std::string sha256;
  bool operator==(const BlobEnd&) const = default;
};

struct BlobAbort {
  static constexpr std::string_view tag = "blob_abort";
  std::uint32_t id = 0;
  bool operator==(const BlobAbort&) const = default;
};

}  // namespace bin_msg

using BinMsg = std::variant<bin_msg::Blob, bin_msg::BlobEnd, bin_msg::BlobAbort>;

// Decodes one text message of the channel with the rules of the control messages (tag "t" anywhere, or the array
// form; unknown keys ignored; integers held to their range; optional fields absent or null).
Result<BinMsg> decode_bin_msg(std::string_view text);
std::optional<BinMsg> parse_bin_msg(std::string_view text);

// Compact JSON, "t" first and the fields in declaration order; offer, i and at are left out when unset.
std::string blob_header_json(const BinMsg& m);

// The piece sizes the two senders use. Receivers attach no meaning to them and only count bytes.
inline constexpr std::size_t kViewerPieceBytes = 8192;
inline constexpr std::size_t kHostPieceBytes = 8192;

// SHA-256 over bytes fed in pieces.
class BlobDigest {
 public:
  BlobDigest();
  BlobDigest(BlobDigest&&) noexcept;
  BlobDigest& operator=(BlobDigest&&) noexcept;
  ~BlobDigest();

  void update(std::span<const std::uint8_t> bytes);
  // 64 lower-case hexadecimal digits; the digest starts afresh afterwards. Empty if the hash could not run, which
  // then matches no sender's digest.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The sending side of one blob: the header, then each piece, then the end whose digest covers exactly what was
// sent. A piece beyond the announced size and an end before it are refused, so a sender cannot frame a blob that
// its receiver would have to refuse.
class BlobSender {
 public:
  explicit BlobSender(bin_msg::Blob header);

  const bin_msg::Blob& header() const noexcept { return header_; }
  std::string header_json() const;
  Result<void> piece(std::span<const std::uint8_t> bytes);
  // The "blob_end" text.
  Result<std::string> end();
  std::string abort_json() const;
  std::uint64_t sent() const noexcept { return sent_; }

 private:
  bin_msg::Blob header_;
  BlobDigest digest_;
  std::uint64_t sent_ = 0;
  bool ended_ = false;
};

// What a receiver does with the bytes of the blob it opened.
enum class BlobHold : std::uint8_t {
  discard,  // a refused blob: its bytes are counted and dropped
  stream,   // the caller writes every taken piece elsewhere (a file)
  memory,   // the receiver keeps the bytes (a clipboard picture), within `BlobLimits::memory_max`
};

// Bounds of one receiver. A blob kept in memory may announce at most `memory_max` bytes.
struct BlobLimits {
  std::uint64_t memory_max = 33'554'432;
};

enum class BlobClose : std::uint8_t {
  verified,  // "blob_end" with the announced byte count and the matching digest
  mismatch,  // "blob_end" with a wrong count or digest
  aborted,   // "blob_abort" with its id
  overlong,  // more bytes arrived than announced
  replaced,  // the next "blob" header came before its end
  released,  // a "blob_end" naming another id: the blob ends without a verdict
  dropped,   // the caller gave it up (channel closed, permission withdrawn)
};

struct ClosedBlob {
  bin_msg::Blob header;
  BlobHold hold = BlobHold::discard;
  BlobClose how = BlobClose::dropped;
  std::uint64_t received = 0;
  std::vector<std::uint8_t> data;  // the bytes of a verified blob held in memory; empty otherwise
};

// The receiving side of the channel: at most one open blob at a time.
class BlobReceiver {
 public:
  explicit BlobReceiver(BlobLimits limits = {});

  struct Opened {
    std::optional<ClosedBlob> previous;  // the blob that was still open, closed as `replaced`
    bool refused = false;                // a `memory` blob above the limit, opened as `discard` instead
  };
  // Opens `header` with a fresh count and digest. Nothing is allocated for the announced size.
  Opened open(bin_msg::Blob header, BlobHold hold);

  enum class PieceResult : std::uint8_t { no_blob, taken, overlong };
  struct Piece {
    PieceResult result = PieceResult::no_blob;
    std::optional<ClosedBlob> closed;  // for `overlong`
  };
  // One binary message. `taken`: counted and digested (and kept, for a `memory` blob); the caller of a `stream`
  // blob writes it now. Bytes that would pass the announced size close the blob as `overlong` instead.
  Piece piece(std::span<const std::uint8_t> bytes);

  // "blob_end": nothing without an open blob; `released` when it names another id; else `verified` or `mismatch`.
  std::optional<ClosedBlob> end(const bin_msg::BlobEnd& m);
  // "blob_abort": closes the open blob when the id is its own.
  std::optional<ClosedBlob> abort(const bin_msg::BlobAbort& m);
  std::optional<ClosedBlob> drop();

  const bin_msg::Blob* current() const noexcept { return open_ ? &open_->header : nullptr; }
  std::uint64_t received() const noexcept { return open_ ? open_->received : 0; }
  BlobHold hold() const noexcept { return open_ ? open_->hold : BlobHold::discard; }

 private:
  struct Open {
    bin_msg::Blob header;
    BlobHold hold;
    std::uint64_t received = 0;
    BlobDigest digest;
    std::vector<std::uint8_t> data;
  };
  ClosedBlob close(BlobClose how);

  BlobLimits limits_;
  std::optional<Open> open_;
};

}  // namespace pontra::session
