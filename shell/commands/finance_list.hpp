#pragma once

// The daily refresh of the signed banking-site list: fetched from the service's API, checked by the running host,
// and on acceptance kept in finance-list.json for the next host start.

#include <chrono>
#include <string>
#include <string_view>

#include "engine/net/http_client.hpp"
#include "engine/rt/async.hpp"
#include "shell/core/app.hpp"

namespace pontra::commands {

// The list's address for a signalling address: its API base (or the product's default base) and "/finance-list".
std::string finance_list_url(std::string_view signal_url);

// In-process settings of the refresh; tests shorten the pause and point the client at their own authority.
struct FinanceListSettings {
  // Counted from the end of one attempt to the start of the next.
  std::chrono::milliseconds pause{std::chrono::hours(24)};
  net::HttpClientOptions http = default_http();

  static net::HttpClientOptions default_http() {
    net::HttpClientOptions o;
    o.max_answer = 4 * 1024 * 1024;
    return o;
  }
};
FinanceListSettings& finance_list_settings();

// One attempt: the request, the check by the running host and, for an accepted list, the file. Every outcome is
// logged; nothing is retried. Blocks for the request.
void finance_list_attempt(app::App& app, const std::string& url, const net::HttpClientOptions& http);

// Attempts for the life of the runtime, the first at once.
rt::Awaitable<void> finance_list_loop(app::App& app, std::string url);

}  // namespace pontra::commands
