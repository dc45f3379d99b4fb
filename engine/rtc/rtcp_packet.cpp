#include "engine/rtc/rtcp_packet.hpp"

#include <algorithm>

#include "engine/rtc/rtp_packet.hpp"

namespace pontra::rtc {
namespace {

constexpr std::uint8_t kFmtNack = 1, kFmtTwcc = 15;             // RTPFB
constexpr std::uint8_t kFmtPli = 1, kFmtFir = 4, kFmtAfb = 15;  // PSFB

Unexpected<Error> bad(const char* what) { return fail(std::string("RTCP: ") + what); }

void read_blocks(const std::uint8_t* p, std::size_t count, std::vector<ReportBlock>& out) {
  for (std::size_t i = 0; i < count; ++i, p += 24) {
    ReportBlock b;
    b.ssrc = rd32(p);
    b.fraction_lost = p[4];
    std::uint32_t lost = rd24(p + 5);
    if ((lost & 0x800000) != 0) lost |= 0xff000000;  // sign-extend the 24-bit count
    b.cumulative_lost = static_cast<std::int32_t>(lost);
    b.highest_seq = rd32(p + 8);
    b.jitter = rd32(p + 12);
    b.lsr = rd32(p + 16);
    b.dlsr = rd32(p + 20);
    out.push_back(b);
  }
}

void write_blocks(const std::vector<ReportBlock>& blocks, std::size_t count, Bytes& out) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto& b = blocks[i];
    put32(out, b.ssrc);
    put8(out, b.fraction_lost);
    const std::int32_t lost = std::clamp<std::int32_t>(b.cumulative_lost, -0x800000, 0x7fffff);
    put24(out, static_cast<std::uint32_t>(lost) & 0xffffff);
    put32(out, b.highest_seq);
    put32(out, b.jitter);
    put32(out, b.lsr);
    put32(out, b.dlsr);
  }
}

// Writes the common header; the length is patched by `finish` once the body is known.
std::size_t begin(Bytes& out, std::uint8_t count, std::uint8_t type) {
  const std::size_t start = out.size();
  put8(out, static_cast<std::uint8_t>(0x80 | (count & 0x1f)));
  put8(out, type);
  put16(out, 0);
  return start;
}

void finish(Bytes& out, std::size_t start) {
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  const std::size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<std::uint8_t>(words >> 8);
  out[start + 3] = static_cast<std::uint8_t>(words);
}

Result<RtcpPacket> parse_sdes(std::uint8_t count, const std::uint8_t* p, std::size_t n) {
  Sdes s;
  std::size_t i = 0;
  for (std::uint8_t c = 0; c < count; ++c) {
    if (i + 4 > n) return bad("SDES poza pakietem");
    Sdes::Chunk chunk;
    chunk.ssrc = rd32(p + i);
    i += 4;
    // Items until a zero type byte; the chunk then pads to the next 32-bit boundary.
    for (;;) {
      if (i >= n) return bad("SDES bez konca");
      const std::uint8_t item = p[i];
      if (item == 0) {
        i = (i + 4) & ~std::size_t{3};
        break;
      }
      if (i + 2 > n || i + 2 + p[i + 1] > n) return bad("SDES poza pakietem");
      if (item == 1) chunk.cname.assign(reinterpret_cast<const char*>(p + i + 2), p[i + 1]);
      i += 2 + p[i + 1];
    }
    s.chunks.push_back(std::move(chunk));
  }
  return s;
}

Result<RtcpPacket> parse_bye(std::uint8_t count, const std::uint8_t* p, std::size_t n) {
  Bye b;
  if (4u * count > n) return bad("BYE poza pakietem");
  for (std::uint8_t c = 0; c < count; ++c) b.ssrcs.push_back(rd32(p + 4 * c));
  const std::size_t i = 4u * count;
  if (i < n) {
    const std::size_t len = p[i];
    if (i + 1 + len > n) return bad("BYE poza pakietem");
    b.reason.assign(reinterpret_cast<const char*>(p + i + 1), len);
  }
  return b;
}

Result<RtcpPacket> parse_twcc(const std::uint8_t* p, std::size_t n) {
  if (n < 16) return bad("za krotka informacja zwrotna TWCC");
  TransportFeedback f;
  f.sender_ssrc = rd32(p);
  f.media_ssrc = rd32(p + 4);
  f.base_seq = rd16(p + 8);
  const std::size_t status_count = rd16(p + 10);
  std::uint32_t ref = rd24(p + 12);
  if ((ref & 0x800000) != 0) ref |= 0xff000000;
  f.reference_time = static_cast<std::int32_t>(ref);
  f.fb_count = p[15];
  std::vector<std::uint8_t> symbols;
  symbols.reserve(status_count);
  std::size_t i = 16;
  while (symbols.size() < status_count) {
    if (i + 2 > n) return bad("TWCC: brak fragmentu stanow");
    const std::uint16_t chunk = rd16(p + i);
    i += 2;
    const std::size_t left = status_count - symbols.size();
    if ((chunk & 0x8000) == 0) {  // run length chunk
      const std::uint8_t s = (chunk >> 13) & 0x3;
      const std::size_t run = chunk & 0x1fff;
      if (run == 0) return bad("TWCC: pusty fragment");
      symbols.insert(symbols.end(), std::min(run, left), s);
    } else if ((chunk & 0x4000) == 0) {  // 14 one-bit symbols
      for (int k = 13; k >= 0 && symbols.size() < status_count; --k) symbols.push_back((chunk >> k) & 0x1);
    } else {  // 7 two-bit symbols
      for (int k = 6; k >= 0 && symbols.size() < status_count; --k) symbols.push_back((chunk >> (2 * k)) & 0x3);
    }
  }
  f.packets.reserve(status_count);
  for (std::uint8_t s : symbols) {
    TransportFeedback::Status st;
    if (s == 1) {
      if (i + 1 > n) return bad("TWCC: brak odstepu");
      st.received = true;
      st.delta = p[i];
      i += 1;
    } else if (s == 2) {
      if (i + 2 > n) return bad("TWCC: brak odstepu");
      st.received = true;
      st.delta = static_cast<std::int16_t>(rd16(p + i));
      i += 2;
    } else if (s == 3) {
      return bad("TWCC: zastrzezony symbol");
    }
    f.packets.push_back(st);
  }
  return f;
}

std::uint8_t symbol_of(const TransportFeedback::Status& s) {
  if (!s.received) return 0;
  return (s.delta >= 0 && s.delta <= 255) ? 1 : 2;
}

void write_twcc(const TransportFeedback& f, Bytes& out) {
  const std::size_t start = begin(out, kFmtTwcc, rtcp_type::rtpfb);
  const std::size_t count = std::min<std::size_t>(f.packets.size(), 0xffff);
  put32(out, f.sender_ssrc);
  put32(out, f.media_ssrc);
  put16(out, f.base_seq);
  put16(out, static_cast<std::uint16_t>(count));
  put24(out, static_cast<std::uint32_t>(f.reference_time) & 0xffffff);
  put8(out, f.fb_count);
  std::vector<std::uint8_t> sym(count);
  for (std::size_t i = 0; i < count; ++i) sym[i] = symbol_of(f.packets[i]);
  std::size_t i = 0;
  while (i < count) {
    std::size_t run = 1;
    while (i + run < count && sym[i + run] == sym[i] && run < 0x1fff) ++run;
    const std::size_t window = std::min<std::size_t>(14, count - i);
    const bool one_bit = std::all_of(sym.begin() + static_cast<long>(i), sym.begin() + static_cast<long>(i + window),
                                     [](std::uint8_t s) { return s <= 1; });
    if (run >= 14 || (run >= 7 && !one_bit) || run == count - i) {
      put16(out, static_cast<std::uint16_t>((sym[i] << 13) | run));
      i += run;
    } else if (one_bit) {
      std::uint16_t chunk = 0x8000;
      for (std::size_t k = 0; k < window; ++k) chunk |= static_cast<std::uint16_t>(sym[i + k] << (13 - k));
      put16(out, chunk);
      i += window;
    } else {
      const std::size_t w = std::min<std::size_t>(7, count - i);
      std::uint16_t chunk = 0xC000;
      for (std::size_t k = 0; k < w; ++k) chunk |= static_cast<std::uint16_t>(sym[i + k] << (2 * (6 - k)));
      put16(out, chunk);
      i += w;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (sym[k] == 1) {
      put8(out, static_cast<std::uint8_t>(f.packets[k].delta));
    } else if (sym[k] == 2) {
      const auto d = std::clamp<std::int32_t>(f.packets[k].delta, -32768, 32767);
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(d)));
    }
  }
  finish(out, start);
}

constexpr std::uint8_t kXrRrtr = 4, kXrDlrr = 5;

Result<RtcpPacket> parse_xr(const std::uint8_t* p, std::size_t n) {
  if (n < 4) return bad("bledny XR");
  ExtendedReport x;
  x.ssrc = rd32(p);
  std::size_t i = 4;
  while (i < n) {
    if (n - i < 4) return bad("blok XR poza pakietem");
    const std::uint8_t bt = p[i];
    const std::size_t len = (static_cast<std::size_t>(rd16(p + i + 2)) + 1) * 4;
    if (len > n - i) return bad("blok XR poza pakietem");
    const std::uint8_t* b = p + i + 4;
    const std::size_t body = len - 4;
    if (bt == kXrRrtr) {
      if (body != 8) return bad("bledny blok RRTR");
      x.rrtr_ntp = (static_cast<std::uint64_t>(rd32(b)) << 32) | rd32(b + 4);
    } else if (bt == kXrDlrr) {
      if (body % 12 != 0) return bad("bledny blok DLRR");
      for (std::size_t k = 0; k < body; k += 12) x.dlrr.push_back({rd32(b + k), rd32(b + k + 4), rd32(b + k + 8)});
    }
    i += len;
  }
  return x;
}

Result<RtcpPacket> parse_one(std::uint8_t count, std::uint8_t type, const std::uint8_t* whole, const std::uint8_t* p,
                             std::size_t n, std::size_t whole_size) {
  switch (type) {
    case rtcp_type::sr: {
      if (n < 24 + 24u * count) return bad("SR poza pakietem");
      SenderReport sr;
      sr.ssrc = rd32(p);
      sr.ntp = (static_cast<std::uint64_t>(rd32(p + 4)) << 32) | rd32(p + 8);
      sr.rtp_timestamp = rd32(p + 12);
      sr.packet_count = rd32(p + 16);
      sr.octet_count = rd32(p + 20);
      read_blocks(p + 24, count, sr.reports);
      return sr;
    }
    case rtcp_type::rr: {
      if (n < 4 + 24u * count) return bad("RR poza pakietem");
      ReceiverReport rr;
      rr.ssrc = rd32(p);
      read_blocks(p + 4, count, rr.reports);
      return rr;
    }
    case rtcp_type::xr:
      return parse_xr(p, n);
    case rtcp_type::sdes:
      return parse_sdes(count, p, n);
    case rtcp_type::bye:
      return parse_bye(count, p, n);
    case rtcp_type::rtpfb:
      if (count == kFmtNack) {
        if (n < 12 || (n - 8) % 4 != 0) return bad("bledny NACK");
        Nack k;
        k.sender_ssrc = rd32(p);
        k.media_ssrc = rd32(p + 4);
        for (std::size_t i = 8; i < n; i += 4) {
          const std::uint16_t pid = rd16(p + i);
          const std::uint16_t blp = rd16(p + i + 2);
          k.lost.push_back(pid);
          for (int b = 0; b < 16; ++b)
            if ((blp >> b) & 1) k.lost.push_back(static_cast<std::uint16_t>(pid + b + 1));
        }
        return k;
      }
      if (count == kFmtTwcc) return parse_twcc(p, n);
      break;
    case rtcp_type::psfb:
      if (count == kFmtPli) {
        if (n < 8) return bad("bledny PLI");
        return Pli{rd32(p), rd32(p + 4)};
      }
      if (count == kFmtFir) {
        if (n < 8 || (n - 8) % 8 != 0) return bad("bledny FIR");
        Fir f;
        f.sender_ssrc = rd32(p);
        for (std::size_t i = 8; i < n; i += 8) f.entries.push_back({rd32(p + i), p[i + 4]});
        return f;
      }
      if (count == kFmtAfb && n >= 16 && p[8] == 'R' && p[9] == 'E' && p[10] == 'M' && p[11] == 'B') {
        Remb r;
        r.sender_ssrc = rd32(p);
        const std::size_t num = p[12];
        if (n < 16 + 4 * num) return bad("bledny REMB");
        const unsigned exp = p[13] >> 2;
        const std::uint64_t mantissa = (static_cast<std::uint64_t>(p[13] & 0x3) << 16) | rd16(p + 14);
        // An exponent that shifts the 18-bit mantissa past 64 bits says "more than we can count".
        r.bitrate = exp > 46 ? UINT64_MAX : (mantissa << exp);
        for (std::size_t i = 0; i < num; ++i) r.ssrcs.push_back(rd32(p + 16 + 4 * i));
        return r;
      }
      break;
    default:
      break;
  }
  return RtcpOther{type, count, Bytes(whole, whole + whole_size)};
}

}  // namespace

Result<std::vector<RtcpPacket>> parse_rtcp(Packet compound) {
  std::vector<RtcpPacket> out;
  const std::uint8_t* p = compound.data();
  std::size_t left = compound.size();
  if (left == 0) return bad("pusty pakiet");
  while (left > 0) {
    if (left < 4) return bad("za krotki naglowek");
    if ((p[0] >> 6) != 2) return bad("wersja inna niz 2");
    const std::size_t size = (static_cast<std::size_t>(rd16(p + 2)) + 1) * 4;
    if (size > left) return bad("dlugosc poza pakietem");
    std::size_t body = size - 4;
    if ((p[0] & 0x20) != 0) {
      // Only the last packet of a compound may be padded (RFC 3550 section 6.4.1).
      const std::size_t pad = p[size - 1];
      if (size != left || pad == 0 || pad > body) return bad("bledne wypelnienie");
      body -= pad;
    }
    auto one = parse_one(p[0] & 0x1f, p[1], p, p + 4, body, size);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
    p += size;
    left -= size;
  }
  return out;
}

void write_rtcp(const RtcpPacket& packet, Bytes& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          const std::size_t n = std::min<std::size_t>(v.reports.size(), 31);
          const std::size_t s = begin(out, static_cast<std::uint8_t>(n), rtcp_type::sr);
          put32(out, v.ssrc);
          put32(out, static_cast<std::uint32_t>(v.ntp >> 32));
          put32(out, static_cast<std::uint32_t>(v.ntp));
          put32(out, v.rtp_timestamp);
          put32(out, v.packet_count);
          put32(out, v.octet_count);
          write_blocks(v.reports, n, out);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          const std::size_t n = std::min<std::size_t>(v.reports.size(), 31);
          const std::size_t s = begin(out, static_cast<std::uint8_t>(n), rtcp_type::rr);
          put32(out, v.ssrc);
          write_blocks(v.reports, n, out);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Sdes>) {
          const std::size_t n = std::min<std::size_t>(v.chunks.size(), 31);
          const std::size_t s = begin(out, static_cast<std::uint8_t>(n), rtcp_type::sdes);
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t chunk = out.size();
            put32(out, v.chunks[i].ssrc);
            const std::size_t len = std::min<std::size_t>(v.chunks[i].cname.size(), 255);
            put8(out, 1);
            put8(out, static_cast<std::uint8_t>(len));
            out.insert(out.end(), v.chunks[i].cname.begin(), v.chunks[i].cname.begin() + static_cast<long>(len));
            // The end-of-items byte, then zeros to the next 32-bit boundary.
            do out.push_back(0);
            while ((out.size() - chunk) % 4 != 0);
          }
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Bye>) {
          const std::size_t n = std::min<std::size_t>(v.ssrcs.size(), 31);
          const std::size_t s = begin(out, static_cast<std::uint8_t>(n), rtcp_type::bye);
          for (std::size_t i = 0; i < n; ++i) put32(out, v.ssrcs[i]);
          if (!v.reason.empty()) {
            const std::size_t len = std::min<std::size_t>(v.reason.size(), 255);
            put8(out, static_cast<std::uint8_t>(len));
            out.insert(out.end(), v.reason.begin(), v.reason.begin() + static_cast<long>(len));
          }
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Pli>) {
          const std::size_t s = begin(out, kFmtPli, rtcp_type::psfb);
          put32(out, v.sender_ssrc);
          put32(out, v.media_ssrc);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Fir>) {
          const std::size_t s = begin(out, kFmtFir, rtcp_type::psfb);
          put32(out, v.sender_ssrc);
          put32(out, 0);  // media SSRC unused (RFC 5104 section 4.3.1.2)
          for (const auto& e : v.entries) {
            put32(out, e.ssrc);
            put8(out, e.seq);
            put24(out, 0);
          }
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Nack>) {
          const std::size_t s = begin(out, kFmtNack, rtcp_type::rtpfb);
          put32(out, v.sender_ssrc);
          put32(out, v.media_ssrc);
          // Each PID covers itself and the 16 numbers after it; a number outside the current window opens a new
          // pair, so any order (and wrap-around) writes without loss.
          std::size_t i = 0;
          while (i < v.lost.size()) {
            const std::uint16_t pid = v.lost[i++];
            std::uint16_t blp = 0;
            while (i < v.lost.size()) {
              const auto d = static_cast<std::uint16_t>(v.lost[i] - pid);
              if (d < 1 || d > 16) break;
              blp |= static_cast<std::uint16_t>(1u << (d - 1));
              ++i;
            }
            put16(out, pid);
            put16(out, blp);
          }
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Remb>) {
          const std::size_t s = begin(out, kFmtAfb, rtcp_type::psfb);
          put32(out, v.sender_ssrc);
          put32(out, 0);
          out.insert(out.end(), {'R', 'E', 'M', 'B'});
          const std::size_t n = std::min<std::size_t>(v.ssrcs.size(), 255);
          unsigned exp = 0;
          std::uint64_t mantissa = v.bitrate;
          while (mantissa > 0x3ffff) {
            mantissa >>= 1;
            ++exp;
          }
          put8(out, static_cast<std::uint8_t>(n));
          put8(out, static_cast<std::uint8_t>((exp << 2) | (mantissa >> 16)));
          put16(out, static_cast<std::uint16_t>(mantissa));
          for (std::size_t i = 0; i < n; ++i) put32(out, v.ssrcs[i]);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, TransportFeedback>) {
          write_twcc(v, out);
        } else if constexpr (std::is_same_v<T, ExtendedReport>) {
          const std::size_t s = begin(out, 0, rtcp_type::xr);
          put32(out, v.ssrc);
          if (v.rrtr_ntp) {
            put8(out, kXrRrtr);
            put8(out, 0);
            put16(out, 2);
            put32(out, static_cast<std::uint32_t>(*v.rrtr_ntp >> 32));
            put32(out, static_cast<std::uint32_t>(*v.rrtr_ntp));
          }
          // The block length is 16 bits of words: at most 21845 sub-blocks fit.
          const std::size_t n = std::min<std::size_t>(v.dlrr.size(), 21845);
          if (n > 0) {
            put8(out, kXrDlrr);
            put8(out, 0);
            put16(out, static_cast<std::uint16_t>(3 * n));
            for (std::size_t i = 0; i < n; ++i) {
              put32(out, v.dlrr[i].ssrc);
              put32(out, v.dlrr[i].lrr);
              put32(out, v.dlrr[i].dlrr);
            }
          }
          finish(out, s);
        } else {
          out.insert(out.end(), v.raw.begin(), v.raw.end());
        }
      },
      packet);
}

Bytes write_rtcp(const std::vector<RtcpPacket>& packets) {
  Bytes out;
  for (const auto& p : packets) write_rtcp(p, out);
  return out;
}

std::optional<std::uint32_t> rtcp_media_ssrc(const RtcpPacket& packet) {
  if (auto* v = std::get_if<Pli>(&packet)) return v->media_ssrc;
  if (auto* v = std::get_if<Nack>(&packet)) return v->media_ssrc;
  if (auto* v = std::get_if<TransportFeedback>(&packet)) return v->media_ssrc;
  if (auto* v = std::get_if<Fir>(&packet)) {
    if (!v->entries.empty()) return v->entries.front().ssrc;
    return std::nullopt;
  }
  if (auto* v = std::get_if<Remb>(&packet)) {
    if (!v->ssrcs.empty()) return v->ssrcs.front();
    return std::nullopt;
  }
  if (auto* v = std::get_if<SenderReport>(&packet)) return v->ssrc;
  if (auto* v = std::get_if<ReceiverReport>(&packet)) return v->ssrc;
  if (auto* v = std::get_if<ExtendedReport>(&packet)) return v->ssrc;
  return std::nullopt;
}

std::uint64_t ntp_from_unix_ns(std::int64_t unix_ns) {
  constexpr std::uint64_t kNtpUnixOffset = 2'208'988'800ull;  // seconds from 1900 to 1970
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_ns, 0));
  const std::uint64_t secs = ns / 1'000'000'000ull + kNtpUnixOffset;
  const std::uint64_t frac = ((ns % 1'000'000'000ull) << 32) / 1'000'000'000ull;
  return (secs << 32) | frac;
}

}  // namespace pontra::rtc
