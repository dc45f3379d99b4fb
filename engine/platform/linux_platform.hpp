#pragma once

// The Linux platform for X11 and Wayland desktops. Building the object opens nothing: the X11 connection, the
// D-Bus connections and any child process come with the first operation that needs them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/capture/portal_input.hpp"
#include "engine/capture/portal_thread.hpp"
#include "engine/capture/x11_capture.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/platform/console_groups.hpp"
#include "engine/platform/platform.hpp"
#include "engine/privacy/blank.hpp"
#include "engine/privacy/filter.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/clock.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace pontra::platform {

class DbusConnection;

struct LinuxPlatformOptions {
  // The host's cell of the latest remote input, Unix milliseconds; close_window writes it. Null: a cell of its own.
  std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input;
  // D-Bus addresses; unset, the standard session bus and the system bus. The session bus is connected once, on
  // first use, and kept; every sleep inhibition makes a fresh system-bus connection.
  std::optional<std::string> session_bus;
  std::optional<std::string> system_bus;
  // Each connection attempt and each call; locks are held across them. A call that runs out is no answer.
  std::chrono::milliseconds bus_timeout{3000};
  // A power command that still runs after `power_command_limit` is killed; its state is checked every
  // `power_poll`.
  std::chrono::milliseconds power_command_limit{20000};
  std::chrono::milliseconds power_poll{100};
  // The locked-screen check's 2-second cache runs on its monotonic time.
  const util::Clock* clock = &util::system_clock();
  // The X11 state the desktop operations use (the process's shared connection) and the live portal input.
  std::function<const capture::X11State*()> x11 = [] { return capture::x11_state(); };
  std::function<std::shared_ptr<const capture::PortalInput>()> portal_input = [] {
    return capture::portal_input_handle();
  };
  // The X11 capture's own options; its masking stage is always the privacy guard's, with `masking`.
  capture::X11CaptureOptions capture;
  privacy::MaskFilterOptions masking;
  // The application's data directory, where a hidden wallpaper and the portal's restore token are recorded;
  // unset, there is none.
  std::optional<std::filesystem::path> data_dir;
  // The portal session's limits; its bus and data directory are this object's.
  capture::PortalThreadOptions portal;
  // The blanking slot; null, the process's own with the Linux blanker.
  privacy::Blanking* blanking = nullptr;
};

// The locked-screen answer, asked again only when 2 seconds have passed since the last check. The lock is held
// while asking, so concurrent callers wait for one query instead of starting several.
class ScreenLockCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{2};
  bool get(util::Clock::time_point now, const std::function<bool()>& query);

 private:
  std::mutex mu_;
  std::optional<util::Clock::time_point> checked_;
  bool answer_ = false;
};

// Wheel distance not yet turned into steps, in page pixels.
struct WheelRemainder {
  double h = 0;
  double v = 0;
};
struct WheelSteps {
  std::int32_t vertical = 0;    // positive: down
  std::int32_t horizontal = 0;  // positive: right
  bool operator==(const WheelSteps&) const = default;
};
inline constexpr double kWheelStep = 80.0;
// At most this many steps per axis and event; a larger distance is dropped beyond them.
inline constexpr std::int32_t kMaxWheelSteps = 100;
// Adds a wheel event to the remainder and takes the whole steps out of it. A delta that is not finite counts as 0.
WheelSteps wheel_steps(WheelRemainder& remainder, double dx, double dy);

// The Linux input event code of a keyboard code name ("KeyA" → 30); nothing for a name the table lacks.
std::optional<std::uint16_t> evdev_key_code(std::string_view code);

// The display list of a Wayland session with a portal: one entry per stream, even sizes, the first primary.
std::vector<DisplayInfo> portal_display_list(const std::vector<capture::PortalStream>& streams);

// The user's XDG directory `key` ("DESKTOP", "DOWNLOAD", ...) from `config_dir`/user-dirs.dirs, with $HOME
// expanded; nothing when the file or the entry is missing, or the entry names the home folder itself.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key, const std::filesystem::path& home,
                                                  const std::filesystem::path& config_dir);

// The configuration folder: XDG_CONFIG_HOME when it is absolute, else ".config" in the home folder.
std::filesystem::path xdg_config_home(const std::filesystem::path& home);

// Whether the audio capture program runs ("parec --version" exits with 0); what `has_parec` answers.
bool parec_available();
// The default input source recorded by "parec", as `capture_microphone` does; the viewer's voice uses it too.
Result<std::unique_ptr<CaptureHandle>> parec_microphone(std::shared_ptr<SampleSink> sink);

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxPlatformOptions options = {});
  ~LinuxPlatform() override;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  std::vector<DisplayInfo> display_list() override;
  Result<capture::CaptureHandle> capture_start(std::uint32_t display, std::uint32_t fps, std::uint32_t max_width,
                                               capture::FrameSink sink) override;
  void inject_input(std::uint32_t display, const InputEvent& event) override;
  void inject_input_direct(std::uint32_t display, const InputEvent& event) override;
  bool inject_input_elevated(std::uint32_t display, const InputEvent& event, bool elevated) override;
  bool own_window_hit(std::uint32_t display, const InputEvent& event) override;
  std::optional<std::string> own_window_reason(std::uint32_t display, const InputEvent& event) override;
  std::string backend_name() override;
  std::optional<json::Value> privileged_foreground() override;
  std::optional<std::string> clipboard_text() override;
  bool clipboard_concealed() override;
  void privacy_apply(const PrivacySettings& settings) override;
  PrivacyView privacy_view(std::uint32_t display, std::optional<std::uint64_t> since) override;
  std::vector<capture::ShareableWindow> window_list() override;
  std::optional<json::Value> session_start_info() override;
  bool close_window(std::uint64_t window) override;
  void set_clipboard_text(const std::string& text) override;
  std::vector<std::string> missing_permissions() override;
  std::optional<DisplayInfo> all_displays_entry() override;
  std::optional<ClipboardImage> clipboard_image() override;
  std::optional<std::uint64_t> clipboard_sequence() override;
  void set_clipboard_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) override;
  std::vector<std::filesystem::path> clipboard_files() override;
  bool set_clipboard_files(const std::vector<std::filesystem::path>& paths) override;
  std::optional<std::filesystem::path> named_place_dir(std::string_view place) override;
  std::vector<DisplayMode> display_modes(std::uint32_t display) override;
  Result<void> resize_display(std::uint32_t display, std::uint32_t width, std::uint32_t height) override;
  void restore_display_size(std::uint32_t display) override;
  Result<void> wallpaper_hide() override;
  Result<void> wallpaper_restore() override;
  std::optional<std::string> screen_locked() override;
  std::optional<std::chrono::milliseconds> user_idle_time() override;
  void simulate_user_activity() override;
  bool secure_attention_available() override;
  bool power_supported() override;
  bool power_before_login_supported() override;
  bool hibernate_supported() override;
  bool safe_mode_supported() override;
  Result<void> run_power_action(session::PowerAction action) override;
  bool privacy_mode_supported() override;
  bool privacy_guard_active() override;
  Result<void> blank_set(bool on) override;
  std::string blank_off() override;
  json::Value diag_report() override;
  std::optional<capture::CursorPosition> cursor_position(std::uint32_t display) override;
  std::optional<capture::CursorShape> cursor_shape() override;
  bool compositor_running() override;
  std::optional<capture::DisplayGeometry> display_rect(std::uint32_t display) override;
  bool hidden_windows_supported() override;
  std::vector<json::Value> extra_list(const json::Value& arg) override;
  bool has_parec() override;
  Result<std::unique_ptr<CaptureHandle>> capture_computer_sound(std::shared_ptr<SampleSink> sink) override;
  bool has_pacat() override;
  bool agent_connected() override;
  Result<std::unique_ptr<CaptureHandle>> capture_microphone(std::shared_ptr<SampleSink> sink) override;
  Result<std::unique_ptr<CaptureHandle>> capture_microphone_from(const std::string& device,
                                                                 std::shared_ptr<SampleSink> sink) override;
  Result<std::unique_ptr<VoiceSink>> voice_playback() override;
  void inhibit_sleep(bool on) override;
  bool set_cursor_mode(bool on) override;
  std::vector<std::string> platform_module_ids() override;
  bool module_action_offered(const std::string& module, const std::string& action) override;
  bool person_present() override;
  std::vector<json::Value> tool_list() override;
  Result<json::Value> run_module(const std::string& module, const json::Value& args, const ModuleCtx& ctx) override;
  std::vector<ConsoleShell> console_shells() override;
  bool console_window_supported() override;
  bool is_elevated() override;
  std::optional<json::Value> console_elevation(const json::Value& arg) override;
  Result<void> console_window(const std::string& shell) override;
  Result<ConsoleResult> console_run(const ConsoleRequest& request, ConsoleOutput output,
                                    std::shared_ptr<std::atomic<bool>> cancel) override;
  void console_notify(std::int64_t value) override;
  Result<json::Value> tagged_action(const json::Value& a, const json::Value& b) override;
  void blackout_hold(bool on) override;
  bool blackout_active() override;
  bool h264_software_ok() override;
  std::vector<capture::HwEncoderInfo> hw_encoders() override;
  bool takes_frame_channel() override;
  Result<void> shared_start(std::shared_ptr<void> a, std::shared_ptr<void> b) override;
  bool lossless_supported() override;
  std::optional<json::Value> optional_info(const json::Value& arg) override;
  Result<void> send_secure_attention() override;
  std::uint64_t user_session_id() override;
  std::optional<StillImage> display_still_image(std::uint32_t display) override;
  std::optional<std::string> input_unavailable() override;

 private:
  const capture::X11State* x11() const { return options_.x11 ? options_.x11() : nullptr; }
  void inject(std::uint32_t display, const InputEvent& event);
  void inject_x11(std::uint32_t display, const InputEvent& event);
  void inject_portal(const capture::PortalInput& portal, std::uint32_t display, const InputEvent& event);
  void inject_key(const capture::Key& key, const std::function<void(std::uint16_t, bool)>& send);
  // The session bus, connected on first use; null when it cannot be reached.
  GDBusConnection* session_bus();

  LinuxPlatformOptions options_;
  ScreenLockCache lock_cache_;
  console::ConsoleGroups console_groups_;
  std::mutex held_mu_;
  std::set<std::string, std::less<>> held_;  // modifier keys pressed by this object and not released
  std::mutex wheel_mu_;
  WheelRemainder wheel_;
  std::atomic<bool> input_warned_{false};
  // The clipboard service, made on the first clipboard operation and again after a failed making or a lost
  // connection; the lock serialises every clipboard operation of this object.
  clipboard::Service* clipboard_service();
  std::mutex clipboard_mu_;
  std::shared_ptr<clipboard::Service> clipboard_;
  std::once_flag session_bus_once_;
  std::unique_ptr<DbusConnection> session_bus_;
};

}  // namespace pontra::platform
