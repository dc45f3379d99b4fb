#include "updater_fixture.hpp"

#include <chrono>

#include "shell/core/app_state.hpp"

namespace pontra::test {

using namespace std::chrono_literals;

const TestPki& UpdaterTest::pki() {
  static const TestPki p = TestPki::create({"127.0.0.1"}, {});
  return p;
}

UpdaterTest::UpdaterTest() : app_(std::vector<std::string>{"pontra"}, context_) {
  context_.version_text = "1.2.3";
  app_.manage(
      std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
  app_.start_runtime(2);
  server_ = std::make_unique<HttpsServer>(
      pki(),
      [this](const HttpsServer::Request& request) {
        const auto start = request.head.find(' ') + 1;
        const std::string path = request.head.substr(start, request.head.find(' ', start) - start);
        Route route;
        {
          std::lock_guard lock(mu_);
          auto it = routes_.find(path);
          if (it != routes_.end()) route = it->second;
        }
        if (route.hook) route.hook();
        if (route.response.empty())
          route.response = HttpsServer::response("HTTP/1.1 404 Not Found", "<html>nie ma</html>");
        return HttpsServer::Reply{route.response};
      },
      false);
  use_endpoints({});
}

UpdaterTest::~UpdaterTest() {
  app_.stop_runtime(5s);
  server_.reset();
}

std::string UpdaterTest::url(const std::string& path) const {
  if (path == "unreachable") return "https://127.0.0.1:1/latest.json";
  return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
}

void UpdaterTest::serve(const std::string& path, std::string response, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{std::move(response), std::move(hook)};
}

std::string UpdaterTest::json_reply(const std::string& body, const std::string& status) {
  return HttpsServer::response(status, body, {"Content-Type: application/json"});
}

std::vector<std::string> UpdaterTest::heads(const std::string& path) const {
  std::vector<std::string> out;
  for (const HttpsServer::Request& r : server_->requests()) {
    if (r.head.starts_with("GET " + path + " ")) out.push_back(r.head);
  }
  return out;
}

void UpdaterTest::use_endpoints(const std::vector<std::string>& endpoints,
                                const std::function<void(updater::UpdaterOptions&)>& tweak) {
  updater::UpdaterOptions o;
  for (const std::string& e : endpoints) o.endpoints.push_back(url(e));
  o.notes_urls = o.endpoints;
  o.anchors.pem = pki().ca_pem;
  o.package_kind = "deb";
  o.clock = &clock_;
  o.recheck = 2ms;
  o.install = [this](app::App&, const updater::Handover& h) -> Result<void> {
    std::lock_guard lock(handover_mu_);
    handovers_.push_back(h);
    return {};
  };
  if (tweak) tweak(o);
  app_.updater = std::make_unique<updater::Updater>(std::move(o));
}

std::string UpdaterTest::update_log() const {
  std::ifstream in(dir_.path() / "logs" / "update.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> UpdaterTest::log_texts() const {
  std::vector<std::string> out;
  std::istringstream in(update_log());
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" v1.2.3 ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 8));
  }
  return out;
}

}  // namespace pontra::test
