#pragma once

// ICE candidates as the rest of the stack sees them: the SDP line for signalling and the facts statistics report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pontra::rtc {

enum class CandidateType { host, srflx, prflx, relay };
enum class CandidateProtocol { udp, tcp };
// How a relayed candidate reaches its TURN server; `none` for every other candidate.
enum class RelayProtocol { none, udp, tcp, tls };

std::string_view candidate_type_name(CandidateType t);          // "host", "srflx", "prflx", "relay"
std::string_view candidate_protocol_name(CandidateProtocol p);  // "udp", "tcp"
std::string_view relay_protocol_name(RelayProtocol p);          // "", "udp", "tcp", "tls"

struct CandidateInfo {
  CandidateType type = CandidateType::host;
  CandidateProtocol protocol = CandidateProtocol::udp;
  std::string tcp_type;  // "active", "passive" or "so" for TCP candidates
  RelayProtocol relay_protocol = RelayProtocol::none;
  std::string address;
  std::uint16_t port = 0;
  std::uint32_t priority = 0;
  std::string foundation;
  bool operator==(const CandidateInfo&) const = default;
};

struct SelectedPair {
  CandidateInfo local;
  CandidateInfo remote;
  bool operator==(const SelectedPair&) const = default;
};

// One TURN or STUN server of a W3C RTCIceServer list.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// One URL of an IceServer (RFC 7064, RFC 7065).
struct IceServerUrl {
  bool turn = false;    // "turn:"/"turns:"; otherwise "stun:"/"stuns:"
  bool secure = false;  // "stuns:"/"turns:"
  std::string host;     // a name or an address literal, without IPv6 brackets
  std::uint16_t port = 0;
  // For TURN: how the relay is reached ("turns:" is TLS over TCP); `none` for STUN.
  RelayProtocol transport = RelayProtocol::none;
  bool operator==(const IceServerUrl&) const = default;
};

}  // namespace pontra::rtc
