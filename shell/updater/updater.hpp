#pragma once

// The updater of one process: its settings (`UpdaterOptions`, an in-process seam, never the environment or the
// command line) and its process-wide state — the published `UpdateState`, the update notice and the cycle flags.
// The application holds one (`App::updater`), made by `enable_updater`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/tls.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/guarded.hpp"
#include "engine/util/result.hpp"
#include "shell/core/records.hpp"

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
// The largest package a download takes; a longer declared length is refused before any body byte is read.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
inline constexpr std::chrono::hours kSessionWaitLimit{24};
inline constexpr std::chrono::seconds kWaitPoll{3};
inline constexpr int kCountdownSteps = 30;
inline constexpr std::chrono::seconds kCountdownStep{1};
inline constexpr std::chrono::seconds kPrepareLimit{15};
inline constexpr std::chrono::seconds kInstallLimit{45};
inline constexpr std::chrono::seconds kWatchdogLimit{60};
inline constexpr std::chrono::hours kFailedRetryPause{24};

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
  // `from_context` sets `install_release`.
  std::function<Result<void>(app::App&, const Handover&)> install;

  // The download, the wait for sessions and the installation. The times count on `clock`, except the preparation's
  // limit, which is the runtime's own time.
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::chrono::milliseconds wait_limit{kSessionWaitLimit};
  std::chrono::milliseconds wait_poll{kWaitPoll};
  std::chrono::milliseconds countdown_step{kCountdownStep};
  std::chrono::milliseconds prepare_limit{kPrepareLimit};
  std::chrono::milliseconds install_limit{kInstallLimit};
  std::chrono::milliseconds watchdog_limit{kWatchdogLimit};
  // How long an automatic cycle leaves a version alone whose installation failed.
  std::chrono::milliseconds failed_retry_pause{kFailedRetryPause};
  // The running AppImage file (the AppImage runtime's announcement, read once at start); none outside an AppImage.
  std::optional<std::filesystem::path> appimage;
  // The program file the restart starts (read at start-up): after an installation the version installed is
  // recorded with it, so that a release not newer than that is not installed again. None: nothing is recorded.
  std::optional<std::filesystem::path> program;
  // Folders tried in order for the installation's private directory; empty: the system's temporary-files folder,
  // the user's cache folder and the running program's folder.
  std::vector<std::filesystem::path> temp_folders;
  // Ends the process and starts the same executable again; `from_context` sets the shell's restart.
  std::function<void(app::App&)> restart;
  // See every progress record and every published state as they are sent to the windows. Only tests set them.
  std::function<void(const UpdateProgress&)> observe_progress;
  std::function<void(const UpdateState&)> observe_status;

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
  // An installation's work is still alive (also after its limit passed): no second one starts meanwhile.
  std::shared_ptr<std::atomic<bool>> install_alive = std::make_shared<std::atomic<bool>>(false);
  // The last version whose automatic installation failed, and when, on the updater's clock.
  struct FailedInstall {
    std::string version;
    util::Clock::time_point at;
  };
  util::Guarded<std::optional<FailedInstall>> failed_install;
  // The last version an automatic cycle named for the download page (a copy that cannot install it).
  util::Guarded<std::string> offered_version;

 private:
  UpdaterOptions options_;
};

}  // namespace pontra::updater
