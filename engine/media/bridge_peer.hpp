#pragma once

// The viewer's native peer connection behind the loopback bridge. The page's "offer" builds one
// (`rtc_bridge_build_pc`): the fixed codec table, receive-only video, audio both ways (the viewer's own track
// carries the technician's microphone while the page has "voice" on), the page's data channels, and callbacks that
// report candidates, states and tracks to the page. Each data channel is served both ways by
// `rtc_bridge_channel_tasks`: a sender that hands the page's items to the channel one at a time and reports each
// with "dc_sent", and the forwarding of the channel's events and messages to the page.
//
// Messages for the page share the bridge's `binary_tx` (room for 512). A message that finds it full is held, with
// every one after it, and the connection stops taking data-channel messages until the held ones have moved on,
// so a page that reads slowly slows the channels down and nothing is dropped.
//
// A video track goes to the video reader and decoder (video_receive.hpp); an audio track is played natively
// (audio_player.hpp) and the page hears nothing of it. "stats" is answered by `rtc_bridge_stats`.
//
// Everything runs on the bridge connection's strand, on which the peer connection is created.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/media/audio_capture.hpp"
#include "engine/media/rtc_bridge.hpp"
#include "engine/rtc/peer_connection.hpp"

namespace pontra::media {

struct BridgePeerDeps {
  // Local addresses for host candidates: empty means every interface; tests give "127.0.0.1".
  std::vector<std::string> local_addresses;
  // Where the video decoder gets the codec library.
  capture::LibrarySource decoder_library = capture::default_library_source();
  // Records the technician's microphone for "voice"; empty: the viewer has no voice to send.
  AudioSourceStart microphone;
};

// The peer connection's configuration from the request's "config": ICE servers, transport policy and the codec
// table.
rtc::PeerConnectionConfig bridge_pc_config(const json::Value& request, const BridgePeerDeps& deps);

// The data channels to create from the request's "channels": string elements in order (others take no index);
// "ptr" is unordered without retransmissions, every other label ordered and reliable.
std::vector<rtc::DataChannelOptions> bridge_channel_options(const json::Value& request);
// The most data channels one offer may ask for: their indexes travel as one byte.
inline constexpr std::size_t kBridgeMaxChannels = 256;

// Builds the peer connection, its channels and its local offer. Runs on the bridge connection's strand. Fails
// before anything is built when the request asks for more than `kBridgeMaxChannels` channels.
rt::Awaitable<Result<BuiltPeer>> rtc_bridge_build_pc(const json::Value& request, rt::Sender<std::string> event_tx,
                                                     rt::BoundedSender<net::WsMessage> binary_tx,
                                                     std::shared_ptr<FrameSlot> slot, BridgePeerDeps deps);

// The `BuildPc` of the bridge over the real peer connection.
BuildPc bridge_peer_builder(BridgePeerDeps deps = {});

}  // namespace pontra::media
