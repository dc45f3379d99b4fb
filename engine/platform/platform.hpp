#pragma once

// The engine's one interface to the operating system. The host service, every session, its request tasks and the
// transfer code reach displays, capture, input, the clipboard, windows, privacy masking, power, audio, the console
// and the diagnostic modules only through it; there is one object per process (engine/platform/linux_platform.hpp)
// shared by all of them, and every operation may be called from any thread.
//
// The operations keep a fixed order. Many exist for other desktop systems and answer a fixed value on Linux;
// callers derive capabilities and refusals from those answers, so they are behaviour, not placeholders.
// Operations never throw: an empty optional, false, an empty list or the error text "unsupported" stands for what
// the system does not offer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/encoder_probe.hpp"
#include "engine/capture/frame.hpp"
#include "engine/capture/input_event.hpp"
#include "engine/capture/own_windows.hpp"
#include "engine/capture/screen_info.hpp"
#include "engine/capture/x11_cursor.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "engine/privacy/records.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {
enum class PowerAction : std::uint8_t;
}

namespace pontra::platform {

using DisplayInfo = capture::ScreenInfo;
using InputEvent = capture::InputEvent;

// The failure text of an operation the system does not offer.
inline constexpr std::string_view kUnsupported = "unsupported";

struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;  // 8-bit RGBA rows

  bool operator==(const ClipboardImage&) const = default;
};

using PrivacySettings = privacy::PrivacySettings;
using PrivacyView = privacy::PrivacyView;

// One still picture of a display: a complete PNG file.
struct StillImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png;
};

struct DisplayMode {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const DisplayMode&) const = default;
};

// What a diagnostic module run gets besides its arguments. Handed by reference for one run and never kept; the
// module only reads the cancel flag and the deadline, which is an instant of `clock`'s monotonic time.
struct ModuleCtx {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(std::uint8_t percent, std::string_view note)> progress;
  const util::Clock* clock = &util::system_clock();

  bool cancelled() const noexcept { return cancel && cancel->load(); }
  void report(std::uint8_t percent, std::string_view note) const {
    if (progress) progress(percent, note);
  }
};

struct ConsoleShell {
  std::string id;  // "bash", "zsh" or "sh"
  std::string path;
  bool operator==(const ConsoleShell&) const = default;
};

struct ConsoleRequest {
  std::string shell;  // empty: the first available shell
  std::string cmd;
  std::optional<std::string> cwd;
  std::uint64_t token = 0;  // the console the command runs in
};

struct ConsoleResult {
  std::optional<std::string> cwd;
  std::optional<std::int32_t> exit_code;
  bool truncated = false;
  bool timeout = false;
  bool cancelled = false;
};

// Receives a running command's output, in order, on the runner's thread.
using ConsoleOutput = std::function<void(std::string_view text)>;

// The consumer of captured audio; the capture calls it once per read, possibly with no samples.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void samples(std::span<const float> block) = 0;
};

// A running audio capture; dropping it stops the capture.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  virtual std::optional<json::Value> info() const = 0;
};

// A running playback of the viewer's voice; dropping it stops the playback.
class VoiceSink {
 public:
  virtual ~VoiceSink() = default;
  virtual void push(std::span<const float> samples) = 0;
};

class Platform {
 public:
  virtual ~Platform();

  // Displays, capture and input.
  virtual std::vector<DisplayInfo> display_list() = 0;                                            // 0
  virtual Result<capture::CaptureHandle> capture_start(std::uint32_t display, std::uint32_t fps,  // 1
                                                       std::uint32_t max_width, capture::FrameSink sink) = 0;
  // May block: 60 ms per typed character on X11.
  virtual void inject_input(std::uint32_t display, const InputEvent& event) = 0;         // 2
  virtual void inject_input_direct(std::uint32_t display, const InputEvent& event) = 0;  // 3
  // Answers true even when the event was dropped; `elevated` is not used.
  virtual bool inject_input_elevated(std::uint32_t display, const InputEvent& event, bool elevated) = 0;     // 4
  virtual bool own_window_hit(std::uint32_t display, const InputEvent& event) = 0;                           // 5
  virtual std::optional<std::string> own_window_reason(std::uint32_t display, const InputEvent& event) = 0;  // 6
  virtual std::string backend_name() = 0;                                                                    // 7
  virtual std::optional<json::Value> privileged_foreground() = 0;                                            // 8

  // Clipboard, privacy and windows.
  virtual std::optional<std::string> clipboard_text() = 0;                                          // 9
  virtual bool clipboard_concealed() = 0;                                                           // 10
  virtual void privacy_apply(const PrivacySettings& settings) = 0;                                  // 11
  virtual PrivacyView privacy_view(std::uint32_t display, std::optional<std::uint64_t> since) = 0;  // 12
  virtual std::vector<capture::ShareableWindow> window_list() = 0;                                  // 13
  virtual std::optional<json::Value> session_start_info() = 0;                                      // 14
  virtual bool close_window(std::uint64_t window) = 0;                                              // 15
  virtual void set_clipboard_text(const std::string& text) = 0;                                     // 16
  virtual std::vector<std::string> missing_permissions() = 0;                                       // 17
  virtual std::optional<DisplayInfo> all_displays_entry() = 0;                                      // 18
  virtual std::optional<ClipboardImage> clipboard_image() = 0;                                      // 19
  virtual std::optional<std::uint64_t> clipboard_sequence() = 0;                                    // 20
  virtual void set_clipboard_image(std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> rgba) = 0;  // 21
  virtual std::vector<std::filesystem::path> clipboard_files() = 0;          // 22
  // False when the clipboard did not take the list.
  virtual bool set_clipboard_files(const std::vector<std::filesystem::path>& paths) = 0;     // 23
  virtual std::optional<std::filesystem::path> named_place_dir(std::string_view place) = 0;  // 24

  // Display size, wallpaper, lock and idle.
  virtual std::vector<DisplayMode> display_modes(std::uint32_t display) = 0;                                  // 25
  virtual Result<void> resize_display(std::uint32_t display, std::uint32_t width, std::uint32_t height) = 0;  // 26
  virtual void restore_display_size(std::uint32_t display) = 0;                                               // 27
  virtual Result<void> wallpaper_hide() = 0;                                                                  // 28
  virtual Result<void> wallpaper_restore() = 0;                                                               // 29
  // Blocking: asks the screen saver over D-Bus at most every 2 s.
  virtual std::optional<std::string> screen_locked() = 0;                 // 30
  virtual std::optional<std::chrono::milliseconds> user_idle_time() = 0;  // 31
  virtual void simulate_user_activity() = 0;                              // 32 blocking
  virtual bool secure_attention_available() = 0;                          // 33

  // Power and privacy mode.
  virtual bool power_supported() = 0;                                      // 34
  virtual bool power_before_login_supported() = 0;                         // 35
  virtual bool hibernate_supported() = 0;                                  // 36 blocking
  virtual bool safe_mode_supported() = 0;                                  // 37
  virtual Result<void> run_power_action(session::PowerAction action) = 0;  // 38 blocking
  virtual bool privacy_mode_supported() = 0;                               // 39
  virtual bool privacy_guard_active() = 0;                                 // 40
  virtual Result<void> blank_set(bool on) = 0;                             // 41 blocking
  virtual std::string blank_off() = 0;                                     // 42
  virtual json::Value diag_report() = 0;                                   // 43

  // Cursor, compositor and display geometry.
  virtual std::optional<capture::CursorPosition> cursor_position(std::uint32_t display) = 0;  // 44
  virtual std::optional<capture::CursorShape> cursor_shape() = 0;                             // 45
  virtual bool compositor_running() = 0;                                                      // 46
  virtual std::optional<capture::DisplayGeometry> display_rect(std::uint32_t display) = 0;    // 47
  virtual bool hidden_windows_supported() = 0;                                                // 48
  virtual std::vector<json::Value> extra_list(const json::Value& arg) = 0;                    // 49

  // Audio.
  virtual bool has_parec() = 0;                                                                                 // 50
  virtual Result<std::unique_ptr<CaptureHandle>> capture_computer_sound(std::shared_ptr<SampleSink> sink) = 0;  // 51
  virtual bool has_pacat() = 0;                                                                                 // 52
  virtual bool agent_connected() = 0;                                                                           // 53
  virtual Result<std::unique_ptr<CaptureHandle>> capture_microphone(std::shared_ptr<SampleSink> sink) = 0;      // 54
  virtual Result<std::unique_ptr<CaptureHandle>> capture_microphone_from(const std::string& device,
                                                                         std::shared_ptr<SampleSink> sink) = 0;  // 55
  virtual Result<std::unique_ptr<VoiceSink>> voice_playback() = 0;                                               // 56

  // Sleep, cursor mode, modules and tools.
  virtual void inhibit_sleep(bool on) = 0;                                                    // 57 blocking
  virtual bool set_cursor_mode(bool on) = 0;                                                  // 58
  virtual std::vector<std::string> platform_module_ids() = 0;                                 // 59
  // Whether the change `action` of a module it offers is one this computer can make at all.
  virtual bool module_action_offered(const std::string& module, const std::string& action) = 0;
  virtual bool person_present() = 0;                                                          // 60
  virtual std::vector<json::Value> tool_list() = 0;                                           // 61
  virtual Result<json::Value> run_module(const std::string& module, const json::Value& args,  // 62
                                         const ModuleCtx& ctx) = 0;

  // Console.
  virtual std::vector<ConsoleShell> console_shells() = 0;                                         // 63
  virtual bool console_window_supported() = 0;                                                    // 64
  virtual bool is_elevated() = 0;                                                                 // 65
  virtual std::optional<json::Value> console_elevation(const json::Value& arg) = 0;               // 66
  virtual Result<void> console_window(const std::string& shell) = 0;                              // 67
  virtual Result<ConsoleResult> console_run(const ConsoleRequest& request, ConsoleOutput output,  // 68 blocking
                                            std::shared_ptr<std::atomic<bool>> cancel) = 0;
  virtual void console_notify(std::int64_t value) = 0;  // 69

  // Screen guard, encoders and the rest.
  virtual Result<json::Value> tagged_action(const json::Value& a, const json::Value& b) = 0;  // 70
  virtual void blackout_hold(bool on) = 0;                                                    // 71
  virtual bool blackout_active() = 0;                                                         // 72
  // Whether the H.264 encoder a session gets is a platform (hardware) one; worked out once per process.
  virtual bool h264_software_ok() = 0;                                                      // 73
  virtual std::vector<capture::HwEncoderInfo> hw_encoders() = 0;                            // 74
  virtual bool takes_frame_channel() = 0;                                                   // 75
  virtual Result<void> shared_start(std::shared_ptr<void> a, std::shared_ptr<void> b) = 0;  // 76
  virtual bool lossless_supported() = 0;                                                    // 77
  virtual std::optional<json::Value> optional_info(const json::Value& arg) = 0;             // 78
  virtual Result<void> send_secure_attention() = 0;                                         // 79

  // The desktop user session the program runs in; the microphone consent ends when it changes.
  virtual std::uint64_t user_session_id() = 0;
  // Blocking.
  virtual std::optional<StillImage> display_still_image(std::uint32_t display) = 0;
  // Why the viewer's input cannot reach this desktop ("no_remote_desktop": the desktop offers no remote control;
  // "input_refused": the desktop's dialog granted the picture only); nothing where it can. May ask the desktop
  // portal over D-Bus.
  virtual std::optional<std::string> input_unavailable() = 0;
};

}  // namespace pontra::platform
