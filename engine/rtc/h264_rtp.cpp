#include "engine/rtc/h264_rtp.hpp"

#include <algorithm>

#include "engine/capture/h264_parse.hpp"

namespace pontra::rtc {
namespace {

// RFC 6184 section 5.4: NAL unit types 1-23 travel alone; 24 is STAP-A and 28 FU-A, the only aggregation and
// fragmentation types of packetization mode 1.
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

void append_nal(Bytes& out, std::span<const std::uint8_t> nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

std::vector<RtpPayload> h264_packetize(std::span<const std::uint8_t> access_unit, std::size_t max_payload) {
  std::vector<RtpPayload> out;
  // A FU-A needs two header bytes and at least one byte of NAL data.
  if (max_payload < 3) return out;
  const auto nals = capture::h264_split_nals(access_unit);
  std::size_t i = 0;
  while (i < nals.size()) {
    const auto nal = nals[i];
    if (nal.size() <= max_payload) {
      // Gather the following NAL units that fit one STAP-A with this one (1 header byte, 2 length bytes each).
      std::size_t j = i;
      std::size_t size = 1;
      while (j < nals.size() && nals[j].size() <= 0xffff && size + 2 + nals[j].size() <= max_payload) {
        size += 2 + nals[j].size();
        ++j;
      }
      if (j - i >= 2) {
        RtpPayload p;
        p.data.reserve(size);
        std::uint8_t nri = 0, forbidden = 0;
        for (std::size_t k = i; k < j; ++k) {
          nri = std::max<std::uint8_t>(nri, nals[k][0] & 0x60);
          forbidden |= nals[k][0] & 0x80;
        }
        p.data.push_back(static_cast<std::uint8_t>(forbidden | nri | kStapA));
        for (std::size_t k = i; k < j; ++k) {
          put16(p.data, static_cast<std::uint16_t>(nals[k].size()));
          p.data.insert(p.data.end(), nals[k].begin(), nals[k].end());
        }
        out.push_back(std::move(p));
        i = j;
      } else {
        out.push_back({Bytes(nal.begin(), nal.end()), false});
        ++i;
      }
      continue;
    }
    // FU-A (RFC 6184 section 5.8): the NAL header's F and NRI bits in the indicator, its type in the FU header,
    // and the NAL unit's bytes after its header cut into fragments of max_payload - 2.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | kFuA);
    const std::uint8_t type = nal[0] & 0x1f;
    const std::size_t fragment = max_payload - 2;
    std::size_t pos = 1;
    while (pos < nal.size()) {
      const std::size_t len = std::min(fragment, nal.size() - pos);
      RtpPayload p;
      p.data.reserve(len + 2);
      std::uint8_t header = type;
      if (pos == 1) header |= 0x80;
      if (pos + len == nal.size()) header |= 0x40;
      p.data.push_back(indicator);
      p.data.push_back(header);
      p.data.insert(p.data.end(), nal.begin() + static_cast<long>(pos), nal.begin() + static_cast<long>(pos + len));
      out.push_back(std::move(p));
      pos += len;
    }
    ++i;
  }
  if (!out.empty()) out.back().marker = true;
  return out;
}

Result<void> H264Depacketizer::push(std::span<const std::uint8_t> payload, Bytes& out) {
  if (payload.empty()) return fail("H.264 RTP: pusty pakiet");
  const std::uint8_t type = payload[0] & 0x1f;
  if (type >= 1 && type <= 23) {
    if (in_fragment_) {
      reset();
      return fail("H.264 RTP: fragment FU-A bez konca");
    }
    append_nal(out, payload);
    return {};
  }
  if (type == kStapA) {
    if (in_fragment_) {
      reset();
      return fail("H.264 RTP: fragment FU-A bez konca");
    }
    // Check the whole aggregate before writing any of it, so a damaged one leaves nothing half-written.
    std::size_t pos = 1;
    std::size_t units = 0;
    while (pos < payload.size()) {
      if (pos + 2 > payload.size()) return fail("H.264 RTP: bledny STAP-A");
      const std::size_t len = rd16(payload.data() + pos);
      if (len == 0 || pos + 2 + len > payload.size()) return fail("H.264 RTP: bledny STAP-A");
      pos += 2 + len;
      ++units;
    }
    if (units == 0) return fail("H.264 RTP: pusty STAP-A");
    pos = 1;
    while (pos < payload.size()) {
      const std::size_t len = rd16(payload.data() + pos);
      append_nal(out, payload.subspan(pos + 2, len));
      pos += 2 + len;
    }
    return {};
  }
  if (type == kFuA) {
    if (payload.size() < 3) {
      reset();
      return fail("H.264 RTP: za krotki FU-A");
    }
    const std::uint8_t header = payload[1];
    const bool start = (header & 0x80) != 0;
    const bool end = (header & 0x40) != 0;
    if (start && end) {
      reset();
      return fail("H.264 RTP: FU-A z poczatkiem i koncem");
    }
    if (start) {
      const bool lost_end = in_fragment_;
      reset();
      if (lost_end) return fail("H.264 RTP: fragment FU-A bez konca");
      fragment_.push_back(static_cast<std::uint8_t>((payload[0] & 0xe0) | (header & 0x1f)));
      in_fragment_ = true;
    } else if (!in_fragment_ || (fragment_[0] & 0x1f) != (header & 0x1f)) {
      reset();
      return fail("H.264 RTP: fragment FU-A bez poczatku");
    }
    if (out.size() + fragment_.size() + (payload.size() - 2) + 4 > max_unit_) {
      reset();
      ++oversized_;
      return fail("H.264 RTP: fragment FU-A za duzy");
    }
    fragment_.insert(fragment_.end(), payload.begin() + 2, payload.end());
    if (end) {
      append_nal(out, fragment_);
      reset();
    }
    return {};
  }
  reset();
  return fail("H.264 RTP: nieobslugiwany typ NAL " + std::to_string(type));
}

Result<std::vector<Bytes>> H264RtpPacketizer::packetize(std::span<const std::uint8_t> access_unit,
                                                        std::uint32_t samples) {
  if (cfg_.max_packet_size <= 12 + 2) return fail("H.264 RTP: za maly rozmiar pakietu");
  auto payloads = h264_packetize(access_unit, cfg_.max_packet_size - 12);
  std::vector<Bytes> out;
  out.reserve(payloads.size());
  RtpPacket p;
  p.payload_type = cfg_.payload_type;
  p.ssrc = cfg_.ssrc;
  p.timestamp = ts_;
  for (auto& pl : payloads) {
    p.marker = pl.marker;
    p.sequence = seq_++;
    p.payload = std::move(pl.data);
    out.push_back(write_rtp(p));
  }
  ts_ += samples;
  return out;
}

}  // namespace pontra::rtc
