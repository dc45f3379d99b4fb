#include "engine/media/bwe_chain.hpp"

#include <algorithm>

namespace pontra::media {

bool TwccFeedbackObserver::incoming(rtc::MediaItem& item, rtc::InterceptorIo&) {
  const auto* batch = std::get_if<rtc::RtcpBatch>(&item);
  if (batch == nullptr) return true;
  for (const auto& p : batch->packets)
    if (const auto* fb = std::get_if<rtc::TransportFeedback>(&p))
      bwe_.add_feedback_range(fb->base_seq, static_cast<std::uint16_t>(fb->packets.size()));
  return true;
}

rtc::Pacer::Config host_pacer_config(double initial) {
  rtc::Pacer::Config c;
  c.rate = 2.5 * initial;
  c.burst_bits = 96000;
  c.initial_allowance_bits = std::min(96000.0, std::max(12000.0, 2.5 * initial / 10));
  c.queue_limit = 2048;
  return c;
}

HostRtp host_rtp_setup(bool legacy, double initial) {
  HostRtp out;
  auto forwarder = std::make_shared<KeyframeRequestForwarder>();
  if (legacy) {
    out.rtp.transport_cc = false;
    out.rtp.interceptors = [forwarder](rtc::InterceptorChain& chain) {
      chain.add(rtc::position::keyframe_request_forwarder, forwarder);
    };
    return out;
  }
  SharedBwe bwe = SharedBwe::create(initial);
  out.bwe = bwe;
  out.pacer = std::make_shared<rtc::Pacer>(host_pacer_config(initial));
  out.rtp.transport_cc = true;
  out.rtp.on_feedback = [bwe](rtc::TimePoint now, std::span<const rtc::PacketResult> results) mutable {
    bwe.on_feedback(now, results);
  };
  out.rtp.target_cap = [bwe] { return bwe.target_cap(); };
  auto observer = std::make_shared<TwccFeedbackObserver>(bwe);
  out.rtp.interceptors = [observer, pacer = out.pacer, forwarder](rtc::InterceptorChain& chain) {
    chain.add(rtc::position::feedback_observer, observer);
    chain.add(rtc::position::pacer, pacer);
    chain.add(rtc::position::keyframe_request_forwarder, forwarder);
  };
  return out;
}

}  // namespace pontra::media
