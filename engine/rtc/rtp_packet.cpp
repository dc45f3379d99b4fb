#include "engine/rtc/rtp_packet.hpp"

#include <algorithm>

namespace pontra::rtc {
namespace {

// RFC 8285 section 4.2 and 4.3: the "defined by profile" values of the two forms.
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;

bool fits_one_byte(const std::vector<RtpExtension>& exts) {
  return std::all_of(exts.begin(), exts.end(), [](const RtpExtension& e) {
    return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
  });
}

Result<void> parse_extensions(std::uint16_t profile, const std::uint8_t* p, std::size_t n, RtpPacket& out) {
  const bool one_byte = profile == kOneByteProfile;
  std::size_t i = 0;
  while (i < n) {
    if (one_byte) {
      const std::uint8_t id = p[i] >> 4;
      const std::size_t len = static_cast<std::size_t>(p[i] & 0x0f) + 1;
      if (id == 0) {  // padding byte
        ++i;
        continue;
      }
      // Id 15 is reserved: the rest of the block is not to be read (RFC 8285 section 4.2).
      if (id == 15) return {};
      if (i + 1 + len > n) return fail("RTP: rozszerzenie poza blokiem");
      out.extensions.push_back({id, Bytes(p + i + 1, p + i + 1 + len)});
      i += 1 + len;
    } else {
      const std::uint8_t id = p[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (i + 2 > n) return fail("RTP: rozszerzenie poza blokiem");
      const std::size_t len = p[i + 1];
      if (i + 2 + len > n) return fail("RTP: rozszerzenie poza blokiem");
      out.extensions.push_back({id, Bytes(p + i + 2, p + i + 2 + len)});
      i += 2 + len;
    }
  }
  return {};
}

}  // namespace

const Bytes* RtpPacket::extension(std::uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e.data;
  return nullptr;
}

void RtpPacket::set_extension(std::uint8_t id, Bytes data) {
  for (auto& e : extensions)
    if (e.id == id) {
      e.data = std::move(data);
      return;
    }
  extensions.push_back({id, std::move(data)});
}

void RtpPacket::remove_extension(std::uint8_t id) {
  std::erase_if(extensions, [id](const RtpExtension& e) { return e.id == id; });
}

Result<RtpPacket> parse_rtp(Packet packet) {
  const std::uint8_t* p = packet.data();
  const std::size_t n = packet.size();
  if (n < 12) return fail("RTP: za krotki pakiet");
  if ((p[0] >> 6) != 2) return fail("RTP: wersja inna niz 2");
  RtpPacket out;
  const bool padded = (p[0] & 0x20) != 0;
  const bool extended = (p[0] & 0x10) != 0;
  const std::size_t cc = p[0] & 0x0f;
  out.marker = (p[1] & 0x80) != 0;
  out.payload_type = p[1] & 0x7f;
  out.sequence = rd16(p + 2);
  out.timestamp = rd32(p + 4);
  out.ssrc = rd32(p + 8);
  std::size_t pos = 12;
  if (n < pos + 4 * cc) return fail("RTP: za krotki pakiet");
  for (std::size_t i = 0; i < cc; ++i, pos += 4) out.csrcs.push_back(rd32(p + pos));
  if (extended) {
    if (n < pos + 4) return fail("RTP: za krotki pakiet");
    const std::uint16_t profile = rd16(p + pos);
    const std::size_t words = rd16(p + pos + 2);
    pos += 4;
    if (n < pos + 4 * words) return fail("RTP: rozszerzenie poza pakietem");
    if (profile == kOneByteProfile || (profile & kTwoByteProfileMask) == kTwoByteProfile) {
      if (auto r = parse_extensions(profile, p + pos, 4 * words, out); !r) return fail(r.error());
    } else {
      out.other_profile = profile;
      out.other_extension.assign(p + pos, p + pos + 4 * words);
    }
    pos += 4 * words;
  }
  std::size_t end = n;
  if (padded) {
    const std::size_t pad = p[n - 1];
    // RFC 3550 section 5.1: the last byte counts itself, so 0 is no valid count.
    if (pad == 0 || pad > n - pos) return fail("RTP: bledne wypelnienie");
    end -= pad;
    out.padding = static_cast<std::uint8_t>(pad);
  }
  out.payload.assign(p + pos, p + end);
  return out;
}

void write_rtp(const RtpPacket& packet, Bytes& out) {
  const std::size_t cc = std::min<std::size_t>(packet.csrcs.size(), 15);
  const bool has_ext = !packet.extensions.empty() || packet.other_profile.has_value();
  out.reserve(out.size() + 12 + 4 * cc + packet.payload.size() + packet.padding + 64);
  put8(out, static_cast<std::uint8_t>(0x80 | (packet.padding != 0 ? 0x20 : 0) | (has_ext ? 0x10 : 0) | cc));
  put8(out, static_cast<std::uint8_t>((packet.marker ? 0x80 : 0) | (packet.payload_type & 0x7f)));
  put16(out, packet.sequence);
  put32(out, packet.timestamp);
  put32(out, packet.ssrc);
  for (std::size_t i = 0; i < cc; ++i) put32(out, packet.csrcs[i]);
  if (has_ext) {
    const std::size_t start = out.size();
    if (packet.other_profile) {
      put16(out, *packet.other_profile);
      put16(out, static_cast<std::uint16_t>((packet.other_extension.size() + 3) / 4));
      out.insert(out.end(), packet.other_extension.begin(), packet.other_extension.end());
    } else {
      const bool one = fits_one_byte(packet.extensions);
      put16(out, one ? kOneByteProfile : kTwoByteProfile);
      put16(out, 0);  // length, filled in below
      for (const auto& e : packet.extensions) {
        if (one) {
          put8(out, static_cast<std::uint8_t>((e.id << 4) | (e.data.size() - 1)));
        } else {
          put8(out, e.id);
          put8(out, static_cast<std::uint8_t>(std::min<std::size_t>(e.data.size(), 255)));
        }
        out.insert(out.end(), e.data.begin(),
                   e.data.begin() + static_cast<long>(std::min<std::size_t>(e.data.size(), 255)));
      }
    }
    while ((out.size() - start) % 4 != 0) out.push_back(0);
    const std::size_t words = (out.size() - start - 4) / 4;
    out[start + 2] = static_cast<std::uint8_t>(words >> 8);
    out[start + 3] = static_cast<std::uint8_t>(words);
  }
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  if (packet.padding != 0) {
    out.insert(out.end(), packet.padding - 1u, 0);
    out.push_back(packet.padding);
  }
}

Bytes write_rtp(const RtpPacket& packet) {
  Bytes out;
  write_rtp(packet, out);
  return out;
}

std::size_t rtp_wire_size(const RtpPacket& packet) {
  std::size_t n = 12 + 4 * std::min<std::size_t>(packet.csrcs.size(), 15) + packet.payload.size() + packet.padding;
  if (packet.other_profile) {
    n += 4 + (packet.other_extension.size() + 3) / 4 * 4;
  } else if (!packet.extensions.empty()) {
    const bool one = fits_one_byte(packet.extensions);
    std::size_t e = 0;
    for (const auto& x : packet.extensions) e += (one ? 1 : 2) + std::min<std::size_t>(x.data.size(), 255);
    n += 4 + (e + 3) / 4 * 4;
  }
  return n;
}

std::optional<RtpHeaderView> peek_rtp(Packet packet) {
  const std::uint8_t* p = packet.data();
  const std::size_t n = packet.size();
  if (n < 12 || (p[0] >> 6) != 2) return std::nullopt;
  RtpHeaderView v;
  v.marker = (p[1] & 0x80) != 0;
  v.payload_type = p[1] & 0x7f;
  v.sequence = rd16(p + 2);
  v.timestamp = rd32(p + 4);
  v.ssrc = rd32(p + 8);
  std::size_t pos = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    if (n < pos + 4) return std::nullopt;
    pos += 4 + 4 * static_cast<std::size_t>(rd16(p + pos + 2));
  }
  if (n < pos) return std::nullopt;
  std::size_t end = n;
  if ((p[0] & 0x20) != 0) {
    const std::size_t pad = p[n - 1];
    if (pad == 0 || pad > n - pos) return std::nullopt;
    end -= pad;
  }
  v.header_size = pos;
  v.payload_size = end - pos;
  return v;
}

bool ExtmapTable::add(std::uint8_t id, std::string_view uri) {
  if (id == 0) return false;
  for (const auto& [i, u] : entries_) {
    if (i == id) return u == uri;
    if (u == uri) return false;  // one id per URI in a media section
  }
  entries_.emplace_back(id, std::string(uri));
  return true;
}

std::optional<std::uint8_t> ExtmapTable::id_of(std::string_view uri) const {
  for (const auto& [i, u] : entries_)
    if (u == uri) return i;
  return std::nullopt;
}

const std::string* ExtmapTable::uri_of(std::uint8_t id) const {
  for (const auto& [i, u] : entries_)
    if (i == id) return &u;
  return nullptr;
}

std::optional<std::uint16_t> read_tw_seq(const RtpPacket& packet, std::uint8_t id) {
  const Bytes* d = packet.extension(id);
  if (d == nullptr || d->size() != 2) return std::nullopt;
  return rd16(d->data());
}

}  // namespace pontra::rtc
