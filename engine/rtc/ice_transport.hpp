#pragma once

// ICE over libnice. The agent runs on its own GLib main context and thread; its callbacks only copy what they get
// into one bounded queue and call `wake`, which the owner turns into a post to its strand. There the owner calls
// `drain`, which hands packets to the layer above and events to the owner's handler. Datagrams go the other way
// through a second queue: the agent's thread sends each burst with few system calls, so the strand never waits on
// a socket. On a direct UDP pair the agent's thread also reads the pair's data itself, many datagrams per call,
// and leaves the checks to the agent. Trickle ICE both ways.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/rtc/ice_candidate.hpp"
#include "engine/rtc/transport.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

enum class IceRole { controlling, controlled };

struct IceConfig {
  IceRole role = IceRole::controlling;
  std::vector<IceServer> servers;  // W3C form: urls with "?transport=", username, credential
  bool relay_only = false;         // gather and use relayed candidates only
  bool ice_tcp = true;             // also gather ICE-TCP host candidates (RFC 6544)
  std::uint16_t port = 0;          // a fixed local port for host candidates; 0 lets the system choose
  // The local addresses host candidates come from; empty means every interface. Tests give "127.0.0.1".
  std::vector<std::string> local_addresses;
  // PEM certificates that "turns:" servers must chain to; the same set the signalling client trusts.
  std::string trust_anchors_pem;
  std::chrono::milliseconds resolve_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds relay_connect_timeout = std::chrono::seconds(10);
  // Gathering ends here at the latest: the agent never finishes it while a TURN server over TCP or TLS it could
  // not reach is still listed.
  std::chrono::milliseconds gather_timeout = std::chrono::seconds(10);
  // Time left to a TURN server to release its allocations when the transport closes.
  std::chrono::milliseconds close_timeout = std::chrono::seconds(2);
  std::size_t max_queued_packets = 2048;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

// A local candidate to trickle to the peer: `line` is the SDP attribute value "candidate:...".
struct IceLocalCandidate {
  std::string line;
  CandidateInfo info;
};
struct IceGatheringDone {};
// A server that gave no candidate (unresolvable, unreachable, refused credentials or certificate).
struct IceCandidateError {
  std::string url;
  std::string text;
};
struct IceSelectedPairChanged {
  SelectedPair pair;
};
using IceEvent = std::variant<IceLocalCandidate, IceGatheringDone, IceCandidateError, IceSelectedPairChanged>;

class IceTransport final : public Transport {
 public:
  using Wake = std::function<void()>;
  using EventFn = std::function<void(const IceEvent&)>;

  // Checks the server list (a malformed URL or a TURN server without credentials is an error) and starts the
  // agent's thread. `wake` is called from any thread when `drain` has work, until the destructor returns; it must
  // only post, and the post must find out by itself whether the transport still exists.
  static Result<std::unique_ptr<IceTransport>> create(IceConfig config, Wake wake);
  // Closes if that has not happened and waits for the agent's thread to end.
  ~IceTransport() override;

  void on_event(EventFn fn) { event_fn_ = std::move(fn); }

  IceCredentials local_credentials() const;
  Result<void> set_remote_credentials(const IceCredentials& creds);
  // Resolves the servers' names, then gathers; candidates arrive as events, then IceGatheringDone.
  void gather();
  // A remote candidate line ("candidate:..." or "a=candidate:..."); candidates of other components are ignored.
  Result<void> add_remote_candidate(std::string_view line);
  // The peer has sent its last candidate, so the checks may now conclude "failed".
  void end_of_remote_candidates();

  // On the owner's strand: delivers the queued packets, state changes and events in their order.
  void drain();
  // Queues the datagram for the agent's thread, which sends what has gathered in one burst; false when the
  // transport is not connected or the queue is full.
  bool outgoing(Packet packet) override;

  // Releases TURN allocations and stops the agent; `closed` is reported through `drain` when that has finished.
  void close();

  const std::optional<SelectedPair>& selected_pair() const { return selected_; }
  // Datagrams lost in our queues: received faster than the strand drained them, or sent faster than the socket took
  // them.
  std::uint64_t dropped_packets() const;
  // Datagrams read from the selected pair's port by our own socket rather than through the agent.
  std::uint64_t datagrams_read_directly() const;

  struct Core;

 private:
  IceTransport(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
  EventFn event_fn_;
  std::optional<SelectedPair> selected_;
  bool closing_ = false;
  bool ever_connected_ = false;
  bool holding_ = false;  // inside drain: datagrams sent wait for its end
};

}  // namespace pontra::rtc
