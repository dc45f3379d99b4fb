#pragma once

// The desktop's accessibility bus as the privacy guards read it: a listener thread "krv-atspi" follows which
// object holds the keyboard focus and keeps it in one focus record, from which two questions are answered: is the
// focused object a text entry (for the viewer, a moment after a remote click), and where on the screen is the
// focused password field (for the privacy watcher, whose masking covers it).
//
// The listener is started by the first question and again by a later one after it ended; a failed start is not
// tried again for 5 s. All bus traffic goes through private GDBus connections; every call is bounded by 1 s, so
// that a hung application cannot hold the record lock past the lifetime of a password field's mask.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/privacy/geometry.hpp"
#include "engine/util/clock.hpp"

namespace pontra::privacy {

inline constexpr std::string_view kAtspiLog = "krv_core::linux_atspi";
inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr std::uint32_t kStateEditable = 7;
inline constexpr std::size_t kAtspiQueue = 64;
inline constexpr auto kFocusReportDelay = std::chrono::milliseconds(180);

struct AtspiOptions {
  // The session bus that names the accessibility bus; empty: the session bus of this process's environment.
  std::string session_bus;
  const util::Clock* clock = &util::system_clock();
  std::chrono::milliseconds call_limit{1000};
  std::chrono::nanoseconds retry_after = std::chrono::seconds(5);
};

// What the role and the state set of an accessible object say.
struct RoleState {
  bool text_entry = false;
  bool password = false;
  bool operator==(const RoleState&) const = default;
};

// The judgement of one object from its role (none: the call failed) and its state set (none: the call failed).
RoleState judge_role_state(std::optional<std::uint32_t> role, const std::optional<std::vector<std::uint32_t>>& states);

class AtspiListener {
 public:
  explicit AtspiListener(AtspiOptions options = {});
  // Stops a running listener and waits for its thread.
  ~AtspiListener();
  AtspiListener(const AtspiListener&) = delete;
  AtspiListener& operator=(const AtspiListener&) = delete;

  // Makes sure a listener runs, unless the last start failed less than 5 s ago.
  void start();
  // The focused object is a text entry; none without a focus record.
  std::optional<bool> focus_state();
  // The focused password field's rectangle on the screen; none without one.
  std::optional<Rect> get_extents();

  bool running() const { return started_.load(); }
  // The listener has subscribed and is taking focus signals.
  bool listening() const { return listening_.load(); }

 private:
  struct Impl;
  void body();
  bool listen();

  AtspiOptions options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> started_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::mutex start_mu_;
  std::thread thread_;
  std::optional<util::Clock::time_point> failed_at_;
  bool failing_ = false;  // "niedostepne" was logged for the current run of failures
};

// The process's listener, on the session bus of the environment.
AtspiListener& atspi_listener();
void atspi_thread_start();
std::optional<bool> atspi_focus_state();
std::optional<Rect> atspi_get_extents();

// The delayed text-focus report for one session: after 180 ms the focus state goes to `report` (nothing without a
// record), on a short-lived thread of its own. At most one report waits per `pending` flag; a report asked for
// while one waits is dropped.
void focus_report_start(std::shared_ptr<std::atomic<bool>> pending, std::function<void(bool)> report,
                        std::chrono::milliseconds delay = kFocusReportDelay);

}  // namespace pontra::privacy
