#include "shell/commands/finance_list.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "appconfig/hosts.hpp"
#include "engine/account/api_base.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

constexpr std::string_view kFileName = "finance-list.json";

}  // namespace

std::string finance_list_url(std::string_view signal_url) {
  std::optional<std::string> base = account::api_base_from_signal_url(signal_url);
  if (!base) base = "https://" + std::string(appconfig::product_host()) + "/api";
  return *base + "/finance-list";
}

FinanceListSettings& finance_list_settings() {
  static FinanceListSettings settings;
  return settings;
}

void finance_list_attempt(app::App& app, const std::string& url, const net::HttpClientOptions& http) {
  app::AppState* state = app.state();
  if (!state) return;
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  Result<net::HttpReply> reply = net::http_request(request, http);
  if (!reply) {
    log::warn(kLog, "ochrona bankowa: lista z serwera: {}", reply.error().message);
    return;
  }
  if (reply->status < 200 || reply->status > 299) {
    log::warn(kLog, "ochrona bankowa: lista z serwera: HTTP {}", reply->status);
    return;
  }
  Result<json::Value> document = json::parse(reply->body);
  if (!document) {
    log::warn(kLog, "ochrona bankowa: lista z serwera nieczytelna: {}", document.error().message);
    return;
  }
  Result<std::uint64_t> outcome = fail("no_host");
  app::with_host_signed_list(*state, outcome, *document, [&](const host::HostHandle& h, const json::Value& d) {
    return verify_signed_list(h, d, app.host_wiring);
  });
  if (outcome) {
    log::info(kLog, "ochrona bankowa: lista domen z serwera, wersja {}", *outcome);
    // Written whole or not at all: the next host start reads this file.
    (void)util::write_file_atomic(state->data_dir / kFileName, json::write(*document));
  } else if (outcome.error().message == "old") {
    log::debug(kLog, "ochrona bankowa: lista z serwera aktualna");
  } else {
    log::info(kLog, "ochrona bankowa: lista z serwera pominięta ({})", outcome.error().message);
  }
}

rt::Awaitable<void> finance_list_loop(app::App& app, std::string url) {
  for (;;) {
    rt::Runtime* runtime = app.runtime();
    if (!runtime) co_return;
    // A named job holding its own copy of the options: GCC 12 destroys a lambda temporary built inside a
    // co_await expression twice.
    auto http = std::make_shared<const net::HttpClientOptions>(finance_list_settings().http);
    std::function<void()> job = [&app, &url, http] { finance_list_attempt(app, url, *http); };
    co_await runtime->spawn_blocking(job);
    co_await rt::sleep_for(finance_list_settings().pause);
  }
}

}  // namespace pontra::commands

namespace pontra::app {

void finance_list_task(App& app, std::string signal_url) {
  if (rt::Runtime* runtime = app.runtime()) {
    runtime->spawn(commands::finance_list_loop(app, commands::finance_list_url(signal_url)));
  }
}

}  // namespace pontra::app
