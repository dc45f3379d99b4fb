#pragma once

// A home router's UPnP side on 127.0.0.1: a UDP responder that answers every M-SEARCH with scripted datagrams, and
// an HTTP server that serves a scripted device description and answers the SOAP actions from per-action scripts
// (status and body, a fault, or silence). Every request's raw bytes are kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pontra::test {

class FakeIgd {
 public:
  struct Answer {
    std::uint16_t status = 200;
    std::string body;
    bool silent = false;  // the connection stays open without an answer
  };
  static Answer ok(std::string body = {}) { return Answer{200, std::move(body), false}; }
  // HTTP 500 with a UPnPError whose errorCode is `code` as written.
  static Answer fault(const std::string& code);
  static Answer silence() { return Answer{0, {}, true}; }
  // GetSpecificPortMappingEntry's answer for an entry with this description and internal port.
  static std::string entry_body(const std::string& description, std::uint16_t internal_port);
  static std::string external_ip_body(const std::string& ip);
  // A description with the given <service> blocks (type, control URL) in this order.
  static std::string description(const std::vector<std::pair<std::string, std::string>>& services);
  static constexpr const char* kControlPath = "/ctl/IPConn";
  static constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

  FakeIgd();
  ~FakeIgd();
  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  std::uint16_t ssdp_port() const { return ssdp_port_; }
  std::uint16_t http_port() const { return http_port_; }
  // "http://127.0.0.1:<http port>"
  std::string http_base() const;

  // The datagrams sent back to each M-SEARCH; by default one answer with LOCATION <http_base>/rootDesc.xml.
  void set_ssdp_replies(std::vector<std::string> replies);
  // What a GET answers, whatever its path; by default a description with WANIPConnection:1 at kControlPath.
  void set_description(Answer answer);
  // Answers for one SOAP action, used in order; once used up the action's default answers: AddPortMapping and
  // DeletePortMapping succeed, GetSpecificPortMappingEntry fails with 714, GetExternalIPAddress gives 203.0.113.7.
  void script(const std::string& action, std::vector<Answer> answers);
  void set_default(const std::string& action, Answer answer);

  std::vector<std::string> ssdp_requests();
  std::vector<std::string> http_requests();
  // The SOAP requests in order as "<action> <NewExternalPort>" plus " <NewLeaseDuration>" when it has one.
  std::vector<std::string> actions();
  // Waits until `n` HTTP requests have come; false after `limit`.
  bool wait_http(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  Answer answer_for(const std::string& request);

  std::unique_ptr<Impl> impl_;
  std::uint16_t ssdp_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
  Answer description_;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, Answer> defaults_;
  std::vector<std::string> ssdp_requests_;
  std::vector<std::string> http_requests_;
  std::thread thread_;
};

}  // namespace pontra::test
