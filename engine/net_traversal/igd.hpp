#pragma once

// The small UPnP client behind the port-mapping task: the SSDP search for the home router, its device description
// and the four SOAP actions the task needs. IPv4 and plain "http://" only, one request per TCP connection, no
// chunked transfer decoding, and a few text searches in place of an XML parser. Nothing here keeps state between
// calls and nothing here logs, apart from the debug line of a refused delete.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/net_traversal/upnp_state.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rt/watch.hpp"
#include "engine/util/result.hpp"

namespace pontra::net_traversal {

inline constexpr std::string_view kUpnpLogTarget = "krv_core::netmap";
inline constexpr std::string_view kMappingPrefix = "Pontra-";

// Where the search goes and how long each step may take; the defaults are the production values.
struct IgdParams {
  SocketAddress ssdp_target{"239.255.255.250", 1900};
  rt::Duration discovery_wait = std::chrono::seconds(3);
  rt::Duration describe_limit = std::chrono::seconds(3);
  rt::Duration soap_limit = std::chrono::seconds(4);
};

// One discovered WAN connection service.
struct IgdService {
  std::string control_path;  // always begins with "/"
  std::string service_type;
  std::string tag;            // the host's mapping tag, for the mapping description
  SocketAddress gateway;      // where the description came from; every SOAP request goes here
  std::string local_address;  // this host's IPv4 address on the route to the gateway
  bool operator==(const IgdService&) const = default;
};

// A SOAP call's failure: the router's errorCode, 0 when it gave no usable answer.
struct SoapFault {
  std::uint32_t code = 0;
  bool operator==(const SoapFault&) const = default;
};

// The outcome of a wait that the stop channel may cut short.
template <class T>
struct OrStopped {
  bool stopped = false;
  T value{};
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

struct HttpUrl {
  std::string host;  // dotted IPv4
  std::uint16_t port = 80;
  std::string path;  // "/" when the URL has none
  bool operator==(const HttpUrl&) const = default;
};

struct ControlUrl {
  std::string service_type;
  std::string url;  // as written in the description
  bool operator==(const ControlUrl&) const = default;
};

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// Text helpers.
// The value of the first header line named "location" in any letter case, trimmed.
std::optional<std::string> ssdp_location(std::string_view answer);
// "http://a.b.c.d[:port][/path]" only: no host names, no IPv6 literals, no port 0.
std::optional<HttpUrl> parse_http_url(std::string_view url);
// The first <service> block of the most preferred service type and its controlURL; nothing when that block has
// none.
std::optional<ControlUrl> igd_control_url(std::string_view description);
// The one-line SOAP 1.1 body of `action` with `args` in their order, values escaped.
std::string soap_envelope(std::string_view action, std::string_view service_type, const SoapArgs& args);
// "&", "<" and ">" as entities; nothing else changes.
std::string xml_escape(std::string_view text);
// The trimmed text of the first element `name` (any namespace prefix, any attributes); empty elements written
// "<name/>" and closing tags do not count. Entities stay as written.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view name);
// The entry in a GetSpecificPortMappingEntry answer is this host's: its description is "Pontra-" + `tag` and it
// forwards to `internal_port`. Never with an empty tag.
bool mapping_is_ours(std::string_view body, std::uint16_t internal_port, std::string_view tag);
// The M-SEARCH datagram for one search target.
std::string ssdp_search(std::string_view target);

// One HTTP exchange with `to`: the whole request written, everything read until the peer closes or 262144 bytes
// came, all within `limit`. The status is the second word of the answer, the body what follows the first blank
// line.
rt::Awaitable<Result<HttpAnswer>> igd_http(SocketAddress to, std::string request, rt::Duration limit);

// The search, until the first answer that leads to a usable service or `params.discovery_wait` ends; a change of
// `stop` (or its sender going away) ends it as stopped. `tag` goes into the service found.
rt::Awaitable<OrStopped<std::optional<IgdService>>> igd_discover(IgdParams params, std::string tag,
                                                                 rt::WatchReceiver<bool>& stop);

// A SOAP action at the service's gateway: the answer's body on HTTP 200, else the fault.
rt::Awaitable<Result<std::string, SoapFault>> igd_soap(const IgdService& service, std::string action, SoapArgs args,
                                                       rt::Duration limit);

// AddPortMapping of UDP `external` to this host's `internal` port for `lease` seconds (0: permanent).
rt::Awaitable<Result<void, SoapFault>> igd_add_mapping(const IgdService& service, std::uint16_t external,
                                                       std::uint16_t internal, std::uint32_t lease, rt::Duration limit);
// DeletePortMapping; a refusal only writes a debug line.
rt::Awaitable<void> igd_delete_mapping(const IgdService& service, std::uint16_t external, rt::Duration limit);
// Whether the router's entry for `external` is this host's own mapping to `internal`; false when the call fails.
rt::Awaitable<bool> igd_get_mapping(const IgdService& service, std::uint16_t external, std::uint16_t internal,
                                    rt::Duration limit);
// The router's public address in dotted form; nothing when it gives none readable. A change of `stop` cuts it short.
rt::Awaitable<OrStopped<std::optional<std::string>>> igd_external_ip(const IgdService& service,
                                                                     rt::WatchReceiver<bool>& stop, rt::Duration limit);

}  // namespace pontra::net_traversal
