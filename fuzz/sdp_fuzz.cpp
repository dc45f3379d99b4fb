// libFuzzer target: a session description as a peer sends it in an offer or an answer. A description that reads
// (and is complete as the program's own are) writes back to a text that reads and writes again to the same text
// (what the writer has no line for, such as extensions of a data section, is dropped on the first pass); the answer
// rules keep only offered payload types and extension ids; every fingerprint writes back to itself; candidate
// lines read without harm.

#include <algorithm>

#include "engine/rtc/peer_connection_sdp.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "engine/rtc/sdp.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

namespace {

std::vector<rtc::RtpCodec> our_codecs() {
  return {
      {102, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"transport-cc", ""}}},
      {111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}},
  };
}

std::vector<rtc::SdpExtmap> our_extensions() {
  return {{3, std::string(rtc::kExtTransportCc)}, {4, std::string(rtc::kExtSdesMid)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  // The description's type word comes with it in the same message.
  if (auto type = rtc::parse_sdp_type(text.substr(0, 8))) PONTRA_FUZZ_CHECK(!rtc::sdp_type_name(*type).empty());
  auto sdp = rtc::parse_sdp(text);
  if (!sdp) {
    PONTRA_FUZZ_CHECK(!sdp.error().message.empty());
    return 0;
  }
  PONTRA_FUZZ_CHECK(size <= rtc::kMaxSdpBytes);
  // The writer is for descriptions this program builds, which give every section a mid and transport attributes
  // and every payload type an rtpmap line; a peer's description may leave them out.
  const bool complete = std::all_of(sdp->media.begin(), sdp->media.end(), [](const rtc::MediaSection& m) {
    return !m.mid.empty() && !m.ice_ufrag.empty() && !m.ice_pwd.empty() && !m.setup.empty() &&
           std::all_of(m.codecs.begin(), m.codecs.end(), [](const rtc::RtpCodec& c) { return !c.name.empty(); });
  });
  if (complete) {
    const std::string out = rtc::write_sdp(*sdp);
    auto again = rtc::parse_sdp(out);
    PONTRA_FUZZ_CHECK(again.has_value());
    PONTRA_FUZZ_CHECK(rtc::write_sdp(*again) == out);
  }

  const auto codecs = our_codecs();
  const auto extensions = our_extensions();
  for (const auto& m : sdp->media) {
    for (const auto& c : rtc::answer_codecs(m.codecs, codecs)) {
      PONTRA_FUZZ_CHECK(std::any_of(m.codecs.begin(), m.codecs.end(),
                                    [&](const rtc::RtpCodec& o) { return o.payload_type == c.payload_type; }));
    }
    for (const auto& e : rtc::answer_extensions(m.extensions, extensions)) {
      PONTRA_FUZZ_CHECK(std::any_of(m.extensions.begin(), m.extensions.end(),
                                    [&](const rtc::SdpExtmap& o) { return o.id == e.id && o.uri == e.uri; }));
    }
    for (const auto& fp : m.fingerprints) {
      auto back = rtc::parse_fingerprint(rtc::format_fingerprint(fp));
      PONTRA_FUZZ_CHECK(back.has_value());
      PONTRA_FUZZ_CHECK(*back == fp);
    }
    for (const auto& line : m.candidates) (void)rtc::read_candidate_line(line);
  }
  (void)rtc::bundle_transport(*sdp);
  return 0;
}
