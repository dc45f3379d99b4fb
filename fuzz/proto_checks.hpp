#pragma once

// What every input to the peer-message readers must keep, whatever its bytes: checked by the fuzz targets on
// each generated input and by the corpus replay test on the saved ones. Each returns false when a property is
// broken; crashes, hangs and unbounded allocations are caught by the sanitizers around them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/protocol/blob.hpp"
#include "engine/protocol/viewer_msg.hpp"

namespace pontra::fuzz {

// A decoded viewer message names a kind with a tag, agrees with the optional form, and does not change when the
// object carries one more key that names no field.
inline bool viewer_msg_holds(std::string_view bytes) {
  auto m = session::decode_viewer_msg(bytes);
  if (m.has_value() != session::parse_viewer_msg(bytes).has_value()) return false;
  if (!m) return !m.error().message.empty();
  if (session::viewer_kind_tag(session::viewer_kind(*m)).empty()) return false;
  const std::size_t open = bytes.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || bytes[open] != '{' || bytes.size() > 1024 * 1024) return true;
  std::string more(bytes.substr(0, open + 1));
  more += R"("~unknown~":[{"t":1}],)";
  more += bytes.substr(open + 1);
  auto again = session::decode_viewer_msg(more);
  return again && *again == *m;
}

// A decoded header written out again reads back as the same header.
inline bool bin_msg_holds(std::string_view bytes) {
  auto m = session::decode_bin_msg(bytes);
  if (!m) return !m.error().message.empty();
  auto again = session::decode_bin_msg(session::blob_header_json(*m));
  return again && *again == *m;
}

// Drives one receiver with a script read from the input, with a small memory limit so that refusals happen:
//   op 0: a header text (length byte, text) as the channel would carry it;
//   op 1: a binary piece (two length bytes, bytes);
//   op 2: the channel closes the open blob;
//   op 3: a sender frames the rest of the input as one memory blob, which must arrive verified and whole.
// After every step the count of the open blob stays within its announced size.
inline bool blob_script_holds(std::string_view input) {
  using namespace session;
  constexpr std::uint64_t kMemoryMax = 1024;
  BlobReceiver rx(BlobLimits{kMemoryMax});
  const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t left = input.size();
  const auto take = [&](std::size_t n) {
    n = std::min(n, left);
    std::span<const std::uint8_t> out(p, n);
    p += n;
    left -= n;
    return out;
  };
  const auto closed_ok = [](const std::optional<ClosedBlob>& c) {
    if (!c) return true;
    return c->received <= c->header.size && (c->how == BlobClose::verified || c->data.empty()) &&
           (c->data.empty() || c->data.size() == c->received);
  };
  while (left > 0) {
    const std::uint8_t op = take(1)[0] % 4;
    if (op == 0) {
      const std::size_t n = left > 0 ? take(1)[0] : 0;
      auto text = take(n);
      auto m = parse_bin_msg(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      if (!m) continue;
      if (auto* b = std::get_if<bin_msg::Blob>(&*m)) {
        const auto hold = static_cast<BlobHold>(b->id % 3);
        const std::uint64_t size = b->size;
        auto opened = rx.open(*b, hold);
        if (!closed_ok(opened.previous)) return false;
        if (opened.refused != (hold == BlobHold::memory && size > kMemoryMax)) return false;
      } else if (auto* e = std::get_if<bin_msg::BlobEnd>(&*m)) {
        if (!closed_ok(rx.end(*e))) return false;
      } else {
        if (!closed_ok(rx.abort(std::get<bin_msg::BlobAbort>(*m)))) return false;
      }
    } else if (op == 1) {
      std::size_t n = 0;
      for (auto b : take(2)) n = n << 8 | b;
      auto got = rx.piece(take(n));
      if (got.result == BlobReceiver::PieceResult::overlong && !got.closed) return false;
      if (!closed_ok(got.closed)) return false;
    } else if (op == 2) {
      if (!closed_ok(rx.drop())) return false;
    } else {
      auto rest = take(left);
      BlobSender tx(bin_msg::Blob{7, "image", rest.size(), {}, {}, {}});
      auto header = parse_bin_msg(tx.header_json());
      if (!header) return false;
      if (!closed_ok(rx.open(std::get<bin_msg::Blob>(*header), BlobHold::memory).previous)) return false;
      for (std::size_t at = 0; at < rest.size(); at += kViewerPieceBytes) {
        auto piece = rest.subspan(at, std::min(kViewerPieceBytes, rest.size() - at));
        if (!tx.piece(piece) || rx.piece(piece).result != BlobReceiver::PieceResult::taken) return false;
      }
      auto end = tx.end();
      if (!end) return false;
      auto end_msg = parse_bin_msg(*end);
      if (!end_msg) return false;
      auto closed = rx.end(std::get<bin_msg::BlobEnd>(*end_msg));
      if (!closed || closed->how != BlobClose::verified) return false;
      const bool kept = closed->hold == BlobHold::memory;
      if (kept != (rest.size() <= kMemoryMax)) return false;
      if (kept && !std::equal(closed->data.begin(), closed->data.end(), rest.begin(), rest.end())) return false;
    }
    if (rx.current() != nullptr && rx.received() > rx.current()->size) return false;
  }
  return true;
}

}  // namespace pontra::fuzz
