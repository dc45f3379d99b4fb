#include "engine/net_traversal/igd.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "engine/log/log.hpp"
#include "engine/net_traversal/addr_text.hpp"
#include "engine/rt/async.hpp"
#include "engine/util/number.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::net_traversal {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr auto kIgdTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});
constexpr std::size_t kMaxResponse = 262144;
constexpr std::size_t kSsdpBuffer = 2048;
constexpr std::array<std::string_view, 2> kSearchTargets = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                                            "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
constexpr std::array<std::string_view, 3> kServiceTypes = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                                           "urn:schemas-upnp-org:service:WANIPConnection:1",
                                                           "urn:schemas-upnp-org:service:WANPPPConnection:1"};

std::optional<asio::ip::address_v4> v4_address(std::string_view dotted) {
  const auto b = ipv4_bytes(dotted);
  if (!b) return std::nullopt;
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{(*b)[0], (*b)[1], (*b)[2], (*b)[3]});
}

std::string host_header(const SocketAddress& a) { return a.ip + ":" + std::to_string(a.port); }

rt::Awaitable<Result<std::string>> exchange(SocketAddress to, std::string request) {
  const auto ex = co_await asio::this_coro::executor;
  const auto address = v4_address(to.ip);
  if (!address) co_return fail("not an IPv4 address: " + to.ip);
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(*address, to.port), kIgdTuple);
  if (cec) co_return fail(cec.message(), cec.value());
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kIgdTuple);
  if (wec) co_return fail(wec.message(), wec.value());
  std::string bytes;
  std::array<char, 8192> chunk{};
  while (bytes.size() < kMaxResponse) {
    const std::size_t room = std::min(chunk.size(), kMaxResponse - bytes.size());
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kIgdTuple);
    bytes.append(chunk.data(), n);
    if (rec == asio::error::eof) break;
    if (rec) co_return fail(rec.message(), rec.value());
  }
  co_return bytes;
}

// The first search answer that leads to a usable service; none at the deadline, on a receive error or when the
// route to a gateway cannot be found.
rt::Awaitable<std::optional<IgdService>> discover(IgdParams params, std::string tag) {
  const auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  udp::socket socket(ex);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::nullopt;
  const auto target_ip = v4_address(params.ssdp_target.ip);
  if (!target_ip) co_return std::nullopt;
  const udp::endpoint target(*target_ip, params.ssdp_target.port);
  for (const auto st : kSearchTargets) {
    const std::string search = ssdp_search(st);
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(search), target, 0, ignored);
  }

  const rt::TimePoint deadline = rt::SteadyClock::now() + params.discovery_wait;
  asio::steady_timer timer(ex);
  std::array<char, kSsdpBuffer> buffer{};
  for (;;) {
    // Answers that keep coming cannot stretch the wait: the deadline is checked before every receive.
    if (rt::SteadyClock::now() >= deadline) co_return std::nullopt;
    timer.expires_at(deadline);
    udp::endpoint from;
    auto got =
        co_await (socket.async_receive_from(asio::buffer(buffer), from, kIgdTuple) || timer.async_wait(kIgdTuple));
    if (got.index() == 1) co_return std::nullopt;
    auto [rec, n] = std::get<0>(got);
    if (rec) co_return std::nullopt;

    const std::string answer = util::utf8_lossy(std::string_view(buffer.data(), n));
    const auto location = ssdp_location(answer);
    if (!location) continue;
    const auto url = parse_http_url(*location);
    if (!url) continue;
    if (!from.address().is_v4() || from.address().to_v4() != v4_address(url->host)) continue;

    const SocketAddress gateway{url->host, url->port};
    std::string get =
        "GET " + url->path + " HTTP/1.1\r\nHost: " + host_header(gateway) + "\r\nConnection: close\r\n\r\n";
    const auto description = co_await igd_http(gateway, std::move(get), params.describe_limit);
    if (!description || description->status != 200) continue;
    auto control = igd_control_url(description->body);
    if (!control) continue;
    std::string path;
    if (control->url.starts_with("http://")) {
      const auto absolute = parse_http_url(control->url);
      if (!absolute) continue;
      path = absolute->path;
    } else {
      path = control->url.starts_with('/') ? control->url : "/" + control->url;
    }

    udp::socket route(ex);
    route.open(udp::v4(), ec);
    if (!ec) route.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) route.connect(udp::endpoint(from.address(), url->port), ec);
    if (ec) co_return std::nullopt;
    const auto local = route.local_endpoint(ec);
    if (ec) co_return std::nullopt;
    if (!local.address().is_v4()) continue;
    co_return IgdService{std::move(path), std::move(control->service_type), tag, gateway,
                         local.address().to_v4().to_string()};
  }
}

SoapArgs entry_args(std::uint16_t external) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)}, {"NewProtocol", "UDP"}};
}

rt::Awaitable<std::optional<std::string>> external_ip(IgdService service, rt::Duration limit) {
  auto body = co_await igd_soap(service, "GetExternalIPAddress", SoapArgs(), limit);
  if (!body) co_return std::nullopt;
  auto ip = xml_tag_text(*body, "NewExternalIPAddress");
  if (!ip || ip->size() >= 16 || !ipv4_bytes(*ip)) co_return std::nullopt;
  co_return ip;
}

}  // namespace

std::optional<std::string> ssdp_location(std::string_view answer) {
  while (!answer.empty()) {
    const auto lf = answer.find('\n');
    std::string_view line = answer.substr(0, lf);
    answer = lf == std::string_view::npos ? std::string_view() : answer.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (util::equals_ascii_ci(util::trim(line.substr(0, colon)), "location"))
      return std::string(util::trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  HttpUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view host = authority;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const auto port = util::parse_unsigned<std::uint16_t>(authority.substr(colon + 1));
    if (!port || *port == 0) return std::nullopt;
    out.port = *port;
    host = authority.substr(0, colon);
  }
  if (host.size() > 15 || !ipv4_bytes(host)) return std::nullopt;
  out.host = std::string(host);
  return out;
}

std::optional<ControlUrl> igd_control_url(std::string_view description) {
  for (const auto type : kServiceTypes) {
    std::size_t from = 0;
    for (;;) {
      const auto open = description.find("<service>", from);
      if (open == std::string_view::npos) break;
      const auto close = description.find("</service>", open);
      if (close == std::string_view::npos) break;
      const std::string_view block = description.substr(open, close - open);
      from = close;
      if (xml_tag_text(block, "serviceType") != type) continue;
      auto control = xml_tag_text(block, "controlURL");
      if (!control) return std::nullopt;
      return ControlUrl{std::string(type), std::move(*control)};
    }
  }
  return std::nullopt;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  for (;;) {
    const auto open = text.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    pos = open + 1;
    const std::string_view contents = text.substr(open + 1, close - open - 1);
    const auto words = split_words(contents);
    if (words.empty() || words.front().starts_with('/') || contents.ends_with('/')) continue;
    std::string_view element = words.front();
    if (const auto prefix = element.rfind(':'); prefix != std::string_view::npos) element.remove_prefix(prefix + 1);
    if (element != name) continue;
    const auto end = text.find("</", close + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(util::trim(text.substr(close + 1, end - close - 1)));
  }
}

bool mapping_is_ours(std::string_view body, std::uint16_t internal_port, std::string_view tag) {
  if (tag.empty()) return false;
  const auto description = xml_tag_text(body, "NewPortMappingDescription");
  if (!description || *description != std::string(kMappingPrefix) + std::string(tag)) return false;
  const auto internal = xml_tag_text(body, "NewInternalPort");
  if (!internal) return false;
  return util::parse_unsigned<std::uint16_t>(*internal) == internal_port;
}

std::string soap_envelope(std::string_view action, std::string_view service_type, const SoapArgs& args) {
  std::string out =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  out.append(action).append(" xmlns:u=\"").append(service_type).append("\">");
  for (const auto& [name, value] : args) out += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  out.append("</u:").append(action).append("></s:Body></s:Envelope>");
  return out;
}

std::string ssdp_search(std::string_view target) {
  std::string out = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ";
  out.append(target).append("\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
  return out;
}

rt::Awaitable<Result<HttpAnswer>> igd_http(SocketAddress to, std::string request, rt::Duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto done = co_await (exchange(std::move(to), std::move(request)) || timer.async_wait(kIgdTuple));
  if (done.index() == 1) co_return fail("time limit");
  auto bytes = std::get<0>(std::move(done));
  if (!bytes) co_return fail(std::move(bytes).error());
  const std::string text = util::utf8_lossy(*bytes);
  const auto blank = text.find("\r\n\r\n");
  const auto words = split_words(std::string_view(text).substr(0, blank));
  if (words.size() < 2) co_return fail("no status");
  const auto status = util::parse_unsigned<std::uint16_t>(words[1]);
  if (!status) co_return fail("unreadable status");
  co_return HttpAnswer{*status, blank == std::string::npos ? std::string() : text.substr(blank + 4)};
}

rt::Awaitable<OrStopped<std::optional<IgdService>>> igd_discover(IgdParams params, std::string tag,
                                                                 rt::WatchReceiver<bool>& stop) {
  auto got = co_await (stop.changed() || discover(std::move(params), std::move(tag)));
  if (got.index() == 0) co_return OrStopped<std::optional<IgdService>>{true, std::nullopt};
  co_return OrStopped<std::optional<IgdService>>{false, std::get<1>(std::move(got))};
}

rt::Awaitable<Result<std::string, SoapFault>> igd_soap(const IgdService& service, std::string action, SoapArgs args,
                                                       rt::Duration limit) {
  const std::string body = soap_envelope(action, service.service_type, args);
  std::string request = "POST " + service.control_path + " HTTP/1.1\r\nHost: " + host_header(service.gateway) +
                        "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service.service_type + "#" +
                        action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  auto answer = co_await igd_http(service.gateway, std::move(request), limit);
  if (!answer) co_return Unexpected<SoapFault>(SoapFault{0});
  if (answer->status == 200) co_return std::move(answer->body);
  const auto code = xml_tag_text(answer->body, "errorCode");
  const auto value = code ? util::parse_unsigned<std::uint32_t>(*code) : std::nullopt;
  co_return Unexpected<SoapFault>(SoapFault{value.value_or(0)});
}

rt::Awaitable<Result<void, SoapFault>> igd_add_mapping(const IgdService& service, std::uint16_t external,
                                                       std::uint16_t internal, std::uint32_t lease,
                                                       rt::Duration limit) {
  SoapArgs args = entry_args(external);
  args.emplace_back("NewInternalPort", std::to_string(internal));
  args.emplace_back("NewInternalClient", service.local_address);
  args.emplace_back("NewEnabled", "1");
  args.emplace_back("NewPortMappingDescription", std::string(kMappingPrefix) + service.tag);
  args.emplace_back("NewLeaseDuration", std::to_string(lease));
  auto answer = co_await igd_soap(service, "AddPortMapping", std::move(args), limit);
  if (!answer) co_return Unexpected<SoapFault>(answer.error());
  co_return Result<void, SoapFault>{};
}

rt::Awaitable<void> igd_delete_mapping(const IgdService& service, std::uint16_t external, rt::Duration limit) {
  auto answer = co_await igd_soap(service, "DeletePortMapping", entry_args(external), limit);
  if (!answer) log::debug(kUpnpLogTarget, "UPnP: usuniecie portu {} odrzucone (kod {})", external, answer.error().code);
}

rt::Awaitable<bool> igd_get_mapping(const IgdService& service, std::uint16_t external, std::uint16_t internal,
                                    rt::Duration limit) {
  auto answer = co_await igd_soap(service, "GetSpecificPortMappingEntry", entry_args(external), limit);
  co_return answer&& mapping_is_ours(*answer, internal, service.tag);
}

rt::Awaitable<OrStopped<std::optional<std::string>>> igd_external_ip(const IgdService& service,
                                                                     rt::WatchReceiver<bool>& stop,
                                                                     rt::Duration limit) {
  auto got = co_await (stop.changed() || external_ip(service, limit));
  if (got.index() == 0) co_return OrStopped<std::optional<std::string>>{true, std::nullopt};
  co_return OrStopped<std::optional<std::string>>{false, std::get<1>(std::move(got))};
}

}  // namespace pontra::net_traversal
