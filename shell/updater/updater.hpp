#pragma once

// The updater of one process: its settings (`UpdaterOptions`, an in-process seam, never the environment or the
// command line) and its process-wide state — the published `UpdateState`, the update notice and the cycle flags.
// The application holds one (`App::updater`), made by `enable_updater`.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/tls.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/guarded.hpp"
#include "engine/util/result.hpp"
#include "shell/commands/records.hpp"

namespace pontra::app {
class App;
}
namespace pontra::appconfig {
struct AppContext;
}

namespace pontra::updater {

using commands::UpdateProgress;
using commands::UpdateState;

inline constexpr std::chrono::seconds kCyclePeriod{900};
inline constexpr std::chrono::seconds kRequestLimit{300};

// What a check found that is newer than the running program, with its package entry for this system.
struct FoundRelease {
  std::string version;  // semantic-version text without a leading "v"
  std::string url;
  std::string signature;
  std::chrono::milliseconds request_limit{kRequestLimit};
};

// What a cycle hands over to the download and installation once a newer release is found.
struct Handover {
  bool manual = false;
  UpdateState previous;
  FoundRelease release;
};

struct UpdaterOptions {
  // The release endpoints, tried in order.
  std::vector<std::string> endpoints;
  // Base64 of the minisign public key text the packages must be signed with.
  std::string pubkey;
  // What the endpoints' TLS must chain to; the built-in public authorities when empty. Only tests set it.
  net::TrustAnchors anchors;
  // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"; the executable's marker when empty.
  std::string package_kind;
  // false: `spawn_update_task` starts no schedule; cycles still run when asked for.
  bool schedule = true;
  std::chrono::seconds period{kCyclePeriod};
  std::chrono::milliseconds request_limit{kRequestLimit};
  // The clock of the update log, the "at" of `up_to_date` and the schedule's sleep; a sleep looks at it again
  // at least every `recheck`, so a test moves time by hand.
  const util::Clock* clock = &util::system_clock();
  std::chrono::milliseconds recheck{1000};
  // The addresses `release_notes` reads the newest manifest from, in order.
  std::vector<std::string> notes_urls;
  // The download and installation of a found release; the result is the cycle's. Unset: the cycle ends there.
  std::function<Result<void>(app::App&, const Handover&)> install;

  // The production settings: the configuration's endpoints and key, the executable's package kind.
  static UpdaterOptions from_context(const appconfig::AppContext& context);
  // No endpoints and no schedule: a program that never asks a release server.
  static UpdaterOptions off();
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  const UpdaterOptions& options() const noexcept { return options_; }

  util::Guarded<UpdateState> state{UpdateState{commands::update_state::Unknown{}}};
  util::Guarded<std::optional<std::string>> notice;
  // An application store's offer; nothing writes it on this system.
  util::Guarded<std::optional<std::string>> store_offer;

  std::mutex cycle_mu;
  bool cycle_running = false;  // under `cycle_mu`
  std::atomic<bool> manual_check_requested{false};
  std::atomic<bool> no_release_logged{false};
  std::atomic<bool> install_now_requested{false};

 private:
  UpdaterOptions options_;
};

}  // namespace pontra::updater
