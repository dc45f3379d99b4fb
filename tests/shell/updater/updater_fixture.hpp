#pragma once

// An application with a managed state in a temporary folder, a runtime, a manual clock and an updater whose
// endpoints are paths of a local HTTPS server with the tests' own authority. Each path answers what the test set
// for it (404 otherwise), and the server keeps every request head.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "appconfig/app_context.hpp"
#include "engine/util/clock.hpp"
#include "shell/core/app.hpp"
#include "shell/updater/updater.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest();
  ~UpdaterTest() override;

  // The full URL of a path on the server; "unreachable" gives a loopback port nobody listens on.
  std::string url(const std::string& path) const;
  // What `path` answers from now on; `hook` runs first on the server's thread.
  void serve(const std::string& path, std::string response, std::function<void()> hook = {});
  static std::string json_reply(const std::string& body, const std::string& status = "HTTP/1.1 200 OK");
  // The request heads that reached `path`.
  std::vector<std::string> heads(const std::string& path) const;

  // Makes the updater with these endpoints (and the same as the release-notes addresses), as a deb build that
  // hands a found release to `handovers_`; `tweak` changes the options before the updater is made.
  void use_endpoints(const std::vector<std::string>& endpoints,
                     const std::function<void(updater::UpdaterOptions&)>& tweak = {});
  updater::Updater& updater() { return *app_.updater; }
  std::string update_log() const;
  // The update log's texts without time stamp and version.
  std::vector<std::string> log_texts() const;

  static const TestPki& pki();

  TempDir dir_;
  appconfig::AppContext context_;
  app::App app_;
  util::ManualClock clock_;
  std::vector<updater::Handover> handovers_;
  std::mutex handover_mu_;

 private:
  struct Route {
    std::string response;
    std::function<void()> hook;
  };
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace pontra::test
