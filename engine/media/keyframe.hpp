#pragma once

// The last interceptor on the host's incoming path: it reduces each RTCP batch to the viewer's key-frame requests
// (picture-loss indications and full-intra requests), so that what reaches the session's video track is only what
// asks for a key frame. Everything below it has already seen the batch whole.

#include "engine/rtc/rtp_interceptor.hpp"

namespace pontra::media {

class KeyframeRequestForwarder final : public rtc::Interceptor {
 public:
  // A batch without a key-frame request is dropped; one with them keeps only those, marked
  // `RtcpAttr::keyframe_requests`. RTP passes unchanged.
  bool incoming(rtc::MediaItem& item, rtc::InterceptorIo& io) override;
};

}  // namespace pontra::media
