#pragma once

// The release check: the endpoints asked in order for `latest.json`, and the manifest's verdict for the running
// version and this system. Blocking (HTTPS on the calling thread): run it on the blocking pool.

#include <string>
#include <string_view>
#include <variant>

#include "engine/net/https.hpp"
#include "engine/util/result.hpp"
#include "shell/updater/updater.hpp"

namespace pontra::updater {

inline constexpr std::string_view kNoReleaseJson = "Could not fetch a valid release JSON from the remote";

namespace check {
struct NoNewer {};    // not newer than the running version, or an endpoint answered 204
struct NoPackage {};  // newer, but no entry for this system
struct Found {
  FoundRelease release;
};
}  // namespace check
using CheckOutcome = std::variant<check::NoNewer, check::NoPackage, check::Found>;

// "Pontra-Updater/<version>"
std::string user_agent(std::string_view version);

// The updater's HTTPS request: its trust anchors and User-Agent, the Accept type, and `limit` over the whole
// request (connection and reads included).
net::HttpsOptions request_options(const UpdaterOptions& o, std::string_view version, std::string_view accept,
                                  std::chrono::milliseconds limit);

// Asks the endpoints of `options` as the running `version` (its semantic-version text). A failure's text is the
// request's, the JSON reader's or the manifest reader's, or `kNoReleaseJson`.
Result<CheckOutcome> check_release(const UpdaterOptions& options, std::string_view version);

}  // namespace pontra::updater
