#include "engine/modules/travok/read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pontra::modules::travok {

IoResult<Bytes> read_at(int fd, std::uint64_t offset, std::size_t n) {
  Bytes out(n);
  auto got = read_into(fd, offset, out);
  if (!got) return crypto::Unexpected<int>(got.error());
  out.resize(*got);
  return out;
}

IoResult<std::size_t> read_into(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  // No file reaches past the largest offset; a read there is a read past the end, not an error.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(INT64_MAX);
  if (offset >= kMaxOffset) return std::size_t(0);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), kMaxOffset - offset));
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return crypto::Unexpected<int>(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

IoResult<ByteView> FileView::read_block(std::uint64_t offset, std::size_t n, Bytes& buf) {
  n = within(offset, n);
  if (n <= kWindow) {
    auto w = at(offset, n);
    if (!w) return crypto::Unexpected<int>(w.error());
    buf.assign(w->begin(), w->end());
    return ByteView(buf);
  }
  buf.resize(n);
  auto got = read_into(fd_, offset, buf);
  if (!got) return crypto::Unexpected<int>(got.error());
  return ByteView(buf).first(*got);
}

IoResult<Bytes> FileView::read(std::uint64_t offset, std::size_t n) {
  Bytes out;
  auto r = read_block(offset, n, out);
  if (!r) return crypto::Unexpected<int>(r.error());
  out.resize(r->size());
  return out;
}

IoResult<Bytes> read_padded(int fd, std::uint64_t offset, std::size_t n) {
  auto r = read_at(fd, offset, n);
  if (r) r->resize(n, 0xFF);
  return r;
}

std::optional<std::size_t> find_bytes(ByteView bytes, std::string_view needle) noexcept {
  if (needle.empty() || needle.size() > bytes.size()) return std::nullopt;
  const auto* b = reinterpret_cast<const char*>(bytes.data());
  const auto pos = std::string_view(b, bytes.size()).find(needle);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::optional<std::size_t> rfind_bytes(ByteView bytes, std::string_view needle) noexcept {
  if (needle.empty() || needle.size() > bytes.size()) return std::nullopt;
  const auto* b = reinterpret_cast<const char*>(bytes.data());
  const auto pos = std::string_view(b, bytes.size()).rfind(needle);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::vector<std::uint16_t> utf16_name_units(ByteView bytes, std::size_t step) {
  std::vector<std::uint16_t> units;
  if (step < 2) step = 2;
  for (std::size_t at = 0; at + 2 <= bytes.size(); at += step) {
    const std::uint16_t u = le16(bytes, at);
    if (u == 0) break;
    units.push_back(u);
  }
  return units;
}

std::vector<std::uint32_t> collect_sector_numbers(ByteView table) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = 0; at + 4 <= table.size(); at += 4) {
    const std::uint32_t v = read_le32(table, at);
    if (v < 0xFFFFFFFAu) out.push_back(v);
  }
  return out;
}

bool bytes_are(ByteView b, std::size_t at, std::string_view text) noexcept {
  return at <= b.size() && b.size() - at >= text.size() && std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

IoResult<ByteView> FileView::at(std::uint64_t offset, std::size_t n) {
  n = std::min(n, kWindow);
  const bool covered = loaded_ && offset >= window_at_ && offset - window_at_ <= window_.size() &&
                       (window_.size() - (offset - window_at_) >= n || window_.size() < kWindow);
  if (!covered) {
    auto r = read_at(fd_, offset, within(offset, kWindow));
    if (!r) return crypto::Unexpected<int>(r.error());
    window_ = std::move(*r);
    window_at_ = offset;
    loaded_ = true;
  }
  const std::size_t from = static_cast<std::size_t>(offset - window_at_);
  return ByteView(window_).subspan(from, std::min(n, window_.size() - from));
}

}  // namespace pontra::modules::travok
