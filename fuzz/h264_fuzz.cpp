// libFuzzer target: an H.264 Annex-B access unit as a peer's encoder sent it. Every NAL unit found is a view
// inside the input, the bit reader never moves past its data, and parameter sets and slice headers read without
// harm, also over a run of access units that carries its state on.

#include "engine/capture/h264_parse.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto stream = fuzz::as_bytes(data, size);
  const auto nals = capture::h264_split_nals(stream);
  for (auto nal : nals) {
    PONTRA_FUZZ_CHECK(nal.data() >= data && nal.data() + nal.size() <= data + size);
    if (nal.empty()) continue;
    (void)capture::h264_parse_sps(nal);
    (void)capture::h264_parse_pps(nal);
    auto r = capture::rbsp_unescape(nal.subspan(1));
    PONTRA_FUZZ_CHECK(r.data.size() < nal.size());
    for (int i = 0; i < 64; ++i) {
      const bool more = (i % 3 == 0)   ? capture::bit_read_ue(r).has_value()
                        : (i % 3 == 1) ? capture::bit_read_se(r).has_value()
                                       : capture::bit_read_bits(r, static_cast<unsigned>(i % 33)).has_value();
      PONTRA_FUZZ_CHECK(r.pos <= r.data.size() * 8);
      if (!more) break;
    }
  }
  capture::H264QpState state;
  (void)capture::h264_frame_qp(state, stream);
  // The same bytes again as the next access unit, now with the parameter sets of the first.
  (void)capture::h264_frame_qp(state, stream);
  return 0;
}
