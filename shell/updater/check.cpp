#include "shell/updater/check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/net/https.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/updater/manifest.hpp"

namespace pontra::updater {
namespace {

constexpr std::string_view kLog = "updater";

}  // namespace

std::string user_agent(std::string_view version) { return fmt::format("Pontra-Updater/{}", version); }

Result<CheckOutcome> check_release(const UpdaterOptions& options, std::string_view version) {
  auto running = read_version(version);
  if (!running) return fail(std::move(running).error());
  const std::string_view kind = options.package_kind.empty() ? package_kind() : options.package_kind;
  const net::HttpsOptions request = request_options(options, version, "application/json", options.request_limit);

  std::optional<std::string> last_failure;
  std::optional<ReleaseManifest> manifest;
  for (const std::string& endpoint : options.endpoints) {
    const std::string url = fill_endpoint(endpoint, version, kind);
    if (!is_url(url)) return fail("the update endpoint is not a valid URL");
    auto response = net::https_get(url, request);
    if (!response) {
      log::error(kLog, "failed to check for updates: {}", response.error().message);
      last_failure = response.error().message;
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      log::error(kLog, "update endpoint did not respond with a successful status code");
      continue;
    }
    if (response->status == 204) {
      log::debug(kLog, "update endpoint returned 204 No Content");
      return CheckOutcome{check::NoNewer{}};
    }
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto value = json::parse(body);
    if (!value) return fail(std::move(value).error());
    log::debug(kLog, "update response: {}", json::write(*value));
    auto read = read_manifest(*value);
    if (!read) {
      log::error(kLog, "failed to deserialize update response: {}", read.error().message);
      last_failure = read.error().message;
      continue;
    }
    log::debug(kLog, "parsed release response {}", version_text(read->version));
    last_failure.reset();
    manifest = std::move(*read);
    break;
  }
  if (last_failure) return fail(std::move(*last_failure));
  if (!manifest) return fail(std::string(kNoReleaseJson));

  if (compare_versions(manifest->version, *running) != std::strong_ordering::greater) {
    return CheckOutcome{check::NoNewer{}};
  }
  const std::vector<std::string> keys = platform_keys(kind);
  for (const std::string& key : keys) log::debug(kLog, "Searching for updater target '{}' in release data", key);
  std::optional<PlatformEntry> entry = find_package(*manifest, keys);
  if (!entry) return CheckOutcome{check::NoPackage{}};
  return CheckOutcome{check::Found{
      {version_text(manifest->version), std::move(entry->url), std::move(entry->signature), options.request_limit}}};
}

net::HttpsOptions request_options(const UpdaterOptions& o, std::string_view version, std::string_view accept,
                                  std::chrono::milliseconds limit) {
  net::HttpsOptions h;
  h.anchors = o.anchors;
  h.user_agent = user_agent(version);
  h.headers.emplace_back("Accept", std::string(accept));
  h.deadline = limit;
  h.connect_timeout = std::min(h.connect_timeout, limit);
  h.read_timeout = std::min(h.read_timeout, limit);
  return h;
}

}  // namespace pontra::updater
