#pragma once

// A session's clipboard and transfer state, shared by the session loop and its clipboard and transfer tasks. Each
// member has its own mutex or is atomic; no operation holds two at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rt/channel.hpp"
#include "engine/session/channels.hpp"
#include "engine/session/peer_channel.hpp"
#include "engine/session/perm_slot.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::platform {
class Platform;
}

namespace pontra::transfer {

// The directions the clipboard may move in: to the viewer, from the viewer.
struct ClipPolicy {
  bool send = false;
  bool receive = false;
  bool operator==(const ClipPolicy&) const = default;
};

// A clipboard or transfer record waiting for the session journal, stamped when it happened.
struct PendingRecord {
  std::uint64_t t = 0;  // Unix milliseconds
  json::Value value;
};

struct ClipShared {
  ClipShared(std::string session, std::shared_ptr<platform::Platform> platform, std::shared_ptr<session::PermSlot> perm,
             rt::Sender<session::SessionToHost> to_host);

  const std::string session;
  const std::shared_ptr<platform::Platform> platform;
  const std::shared_ptr<session::PermSlot> perm;  // the session's own slot
  const rt::Sender<session::SessionToHost> to_host;

  session::PeerChannelSlot control;   // "control"
  session::PeerChannelSlot clip_bin;  // "clip-bin"

  // Numbers blobs, offers and records alike.
  std::atomic<std::uint32_t> next_id{1};
  // The most bytes a blob sender leaves queued on the channel: the link's bandwidth-delay product, kept by the
  // session's one-second tick.
  std::atomic<std::uint32_t> send_limit{131072};

  mutable std::mutex policy_mu;
  ClipPolicy policy;

  std::mutex records_mu;
  std::vector<PendingRecord> records;
};

void clip_policy_set(ClipShared& clip, ClipPolicy policy);
ClipPolicy clip_policy(const ClipShared& clip);

// The next id; the first is 1.
std::uint32_t clip_take_id(ClipShared& clip);

void clip_record_push(ClipShared& clip, PendingRecord record);
// Every pending record in order, leaving none.
std::vector<PendingRecord> clip_records_take(ClipShared& clip);

}  // namespace pontra::transfer
