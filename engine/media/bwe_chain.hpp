#pragma once

// How a host session's peer connection is set up around the bandwidth estimate: the feedback observer, the stack's
// congestion control and numbering, the pacer and the key-frame request forwarder.

#include <memory>
#include <optional>

#include "engine/media/bwe.hpp"
#include "engine/media/keyframe.hpp"
#include "engine/rtc/pacer.hpp"
#include "engine/rtc/peer_connection.hpp"

namespace pontra::media {

// First on the incoming path: notes which transport-wide sequence numbers each feedback packet covers, so the
// estimator can tell a lost packet from one not yet reported. Every item passes unchanged.
class TwccFeedbackObserver final : public rtc::Interceptor {
 public:
  explicit TwccFeedbackObserver(SharedBwe bwe) : bwe_(std::move(bwe)) {}
  bool incoming(rtc::MediaItem& item, rtc::InterceptorIo& io) override;

 private:
  SharedBwe bwe_;
};

// The pacer's settings for a session that starts from `initial` bit/s.
rtc::Pacer::Config host_pacer_config(double initial);

// What one host peer connection is built with. The interceptors are made here, so the setup serves one peer
// connection.
struct HostRtp {
  rtc::RtpConfig rtp;                 // for PeerConnectionConfig::rtp
  std::optional<SharedBwe> bwe;       // absent with the "bwe-legacy" marker
  std::shared_ptr<rtc::Pacer> pacer;  // null with the marker; read its counters on the connection's strand
};

// `legacy`: the marker is present, so the session runs without transport-wide numbering, congestion control,
// observer and pacer, and takes its rate from the older estimator.
HostRtp host_rtp_setup(bool legacy, double initial);

}  // namespace pontra::media
