#include "engine/media/keyframe.hpp"

namespace pontra::media {

bool KeyframeRequestForwarder::incoming(rtc::MediaItem& item, rtc::InterceptorIo&) {
  auto* batch = std::get_if<rtc::RtcpBatch>(&item);
  if (batch == nullptr) return true;
  std::vector<rtc::RtcpPacket> requests;
  for (const auto& p : batch->packets)
    if (std::holds_alternative<rtc::Pli>(p) || std::holds_alternative<rtc::Fir>(p)) requests.push_back(p);
  if (requests.empty()) return false;
  batch->packets = std::move(requests);
  batch->set_attribute(rtc::RtcpAttr::keyframe_requests, 1);
  return true;
}

}  // namespace pontra::media
