#include "support/fake_igd.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <regex>

namespace pontra::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

struct FakeIgd::Impl {
  asio::io_context io;
  udp::socket ssdp{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor http{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::shared_ptr<tcp::socket>> held;  // silent connections, open until the end
};

namespace {

std::optional<std::string> tag_value(const std::string& text, const std::string& name) {
  const auto open = text.find("<" + name + ">");
  if (open == std::string::npos) return std::nullopt;
  const auto from = open + name.size() + 2;
  const auto close = text.find("</" + name + ">", from);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(from, close - from);
}

std::string soap_action(const std::string& request) {
  static const std::regex header("SOAPAction: \"[^#\"]*#([A-Za-z]+)\"");
  std::smatch m;
  return std::regex_search(request, m, header) ? m[1].str() : std::string();
}

}  // namespace

FakeIgd::Answer FakeIgd::fault(const std::string& code) {
  return Answer{500,
                "<?xml version=\"1.0\"?><s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode>"
                "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                "<errorCode>" +
                    code +
                    "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail>"
                    "</s:Fault></s:Body></s:Envelope>",
                false};
}

std::string FakeIgd::entry_body(const std::string& description, std::uint16_t internal_port) {
  return "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetSpecificPortMappingEntryResponse "
         "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewInternalPort>" +
         std::to_string(internal_port) +
         "</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
         "<NewPortMappingDescription>" +
         description +
         "</NewPortMappingDescription><NewLeaseDuration>3000</NewLeaseDuration>"
         "</u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>";
}

std::string FakeIgd::external_ip_body(const std::string& ip) {
  return "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse "
         "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewExternalIPAddress>" +
         ip + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

std::string FakeIgd::description(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string out =
      "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList>";
  for (const auto& [type, control] : services) {
    out += "<service>\r\n  <serviceType>" + type + "</serviceType>\r\n  <controlURL>" + control +
           "</controlURL>\r\n</service>";
  }
  out += "</serviceList></device></root>";
  return out;
}

FakeIgd::FakeIgd() : impl_(std::make_unique<Impl>()) {
  ssdp_port_ = impl_->ssdp.local_endpoint().port();
  http_port_ = impl_->http.local_endpoint().port();
  replies_ = {
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
      http_base() + "/rootDesc.xml\r\nSERVER: test\r\n\r\n"};
  description_ = ok(description({{kServiceType, kControlPath}}));
  defaults_["AddPortMapping"] = ok();
  defaults_["DeletePortMapping"] = ok();
  defaults_["GetSpecificPortMappingEntry"] = fault("714");
  defaults_["GetExternalIPAddress"] = ok(external_ip_body("203.0.113.7"));

  asio::co_spawn(
      impl_->io,
      [this]() -> asio::awaitable<void> {
        std::array<char, 4096> buf{};
        for (;;) {
          udp::endpoint from;
          boost::system::error_code ec;
          const std::size_t n = co_await impl_->ssdp.async_receive_from(asio::buffer(buf), from,
                                                                        asio::redirect_error(asio::use_awaitable, ec));
          if (ec == asio::error::operation_aborted) co_return;
          if (ec) continue;
          std::vector<std::string> replies;
          {
            std::lock_guard lock(mu_);
            ssdp_requests_.emplace_back(buf.data(), n);
            replies = replies_;
          }
          for (const auto& r : replies) impl_->ssdp.send_to(asio::buffer(r), from, 0, ec);
        }
      },
      asio::detached);

  asio::co_spawn(
      impl_->io,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto socket = std::make_shared<tcp::socket>(impl_->io);
          boost::system::error_code ec;
          co_await impl_->http.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
          if (ec == asio::error::operation_aborted) co_return;
          if (ec) continue;
          asio::co_spawn(
              impl_->io,
              [this, socket]() -> asio::awaitable<void> {
                boost::system::error_code ec;
                std::string data;
                const std::size_t head = co_await asio::async_read_until(
                    *socket, asio::dynamic_buffer(data), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                static const std::regex length("Content-Length: ([0-9]+)", std::regex::icase);
                std::smatch m;
                const std::string headers = data.substr(0, head);
                const std::size_t want = std::regex_search(headers, m, length) ? std::stoul(m[1].str()) : 0;
                if (data.size() < head + want) {
                  co_await asio::async_read(*socket, asio::dynamic_buffer(data),
                                            asio::transfer_exactly(head + want - data.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
                  if (ec) co_return;
                }
                const Answer a = answer_for(data);
                if (a.silent) {
                  impl_->held.push_back(socket);
                  co_return;
                }
                const std::string out =
                    "HTTP/1.1 " + std::to_string(a.status) +
                    " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(a.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + a.body;
                co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
                socket->shutdown(tcp::socket::shutdown_both, ec);
                socket->close(ec);
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { impl_->io.run(); });
}

FakeIgd::~FakeIgd() {
  impl_->io.stop();
  thread_.join();
}

std::string FakeIgd::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

void FakeIgd::set_ssdp_replies(std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  replies_ = std::move(replies);
}

void FakeIgd::set_description(Answer answer) {
  std::lock_guard lock(mu_);
  description_ = std::move(answer);
}

void FakeIgd::script(const std::string& action, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  scripts_[action] = std::move(answers);
}

void FakeIgd::set_default(const std::string& action, Answer answer) {
  std::lock_guard lock(mu_);
  defaults_[action] = std::move(answer);
}

FakeIgd::Answer FakeIgd::answer_for(const std::string& request) {
  std::lock_guard lock(mu_);
  http_requests_.push_back(request);
  cv_.notify_all();
  if (request.starts_with("GET ")) return description_;
  const std::string action = soap_action(request);
  auto& queue = scripts_[action];
  if (!queue.empty()) {
    Answer a = std::move(queue.front());
    queue.erase(queue.begin());
    return a;
  }
  const auto d = defaults_.find(action);
  return d == defaults_.end() ? fault("401") : d->second;
}

std::vector<std::string> FakeIgd::ssdp_requests() {
  std::lock_guard lock(mu_);
  return ssdp_requests_;
}

std::vector<std::string> FakeIgd::http_requests() {
  std::lock_guard lock(mu_);
  return http_requests_;
}

std::vector<std::string> FakeIgd::actions() {
  std::vector<std::string> out;
  for (const auto& r : http_requests()) {
    if (r.starts_with("GET ")) continue;
    std::string line = soap_action(r);
    if (auto port = tag_value(r, "NewExternalPort")) line += " " + *port;
    if (auto lease = tag_value(r, "NewLeaseDuration")) line += " " + *lease;
    out.push_back(std::move(line));
  }
  return out;
}

bool FakeIgd::wait_http(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return http_requests_.size() >= n; });
}

}  // namespace pontra::test
