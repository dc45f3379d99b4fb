#pragma once

// A `Platform` for session tests: every operation answers what a desktop without capabilities would (nothing,
// false, "unsupported"), except the few a test sets below. Safe to call from any thread once set up.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/platform.hpp"

namespace pontra::test {

class FakePlatform final : public platform::Platform {
 public:
  // Set before the platform is shared.
  std::vector<platform::DisplayInfo> displays;
  std::optional<platform::DisplayInfo> all_displays;
  bool sound_capture = false;                  // has_parec
  bool sound_playback = false;                 // has_pacat
  std::atomic<std::uint64_t> user_session{0};  // user_session_id; may change while shared
  // Capabilities a Linux desktop may report; all off by default.
  bool power = false;
  bool power_before_login = false;
  bool hibernate = false;
  // Power actions: the runs (on the calling thread), and what each answers; unset: "unsupported".
  std::function<Result<void>(session::PowerAction)> power_action;
  std::atomic<int> power_runs{0};
  bool compositor = false;
  bool lossless = false;
  bool console_window_ok = false;
  std::vector<platform::ConsoleShell> shells;
  bool elevated = false;
  // The console runner (unset: "unsupported") and the tokens released, in order.
  std::function<Result<platform::ConsoleResult>(const platform::ConsoleRequest&, platform::ConsoleOutput,
                                                std::shared_ptr<std::atomic<bool>>)>
      console_runner;
  mutable std::mutex released_mu;
  std::vector<std::uint64_t> released_tokens;
  std::vector<std::uint64_t> released() const {
    std::lock_guard lock(released_mu);
    return released_tokens;
  }
  std::vector<std::string> modules;
  std::set<std::string> unoffered_actions;  // "module/action": changes this computer cannot make
  bool person = false;  // somebody is logged in at the computer
  // The tagged actions (the recovery-key read among them), on the calling thread; unset: "unsupported".
  std::function<Result<json::Value>(const json::Value&, const json::Value&)> tagged;
  // The image-lock calls in order: true takes the lock, false gives it back.
  mutable std::mutex holds_mu;
  std::vector<bool> hold_calls;
  std::vector<bool> holds() const {
    std::lock_guard lock(holds_mu);
    return hold_calls;
  }
  std::vector<json::Value> tools;
  // The hardware probes; unset: none found. Each call is counted.
  std::function<std::vector<capture::HwEncoderInfo>()> hw_codecs_probe;
  std::function<bool()> hw_encoder_probe;
  std::atomic<int> hw_codecs_calls{0};
  std::atomic<int> hw_encoder_calls{0};
  std::atomic<bool> clipboard_write_throws{false};
  // Runs at the start of every clipboard text write (set before the session starts).
  std::function<void()> clipboard_write_hook;

  // Video: capture, display modes, the screen state and still pictures. Set before the calls they answer; the
  // mode calls may change `displays` (they run on the blocking pool, awaited by the caller).
  bool capture_ok = false;  // capture_start succeeds with a capture that delivers nothing
  std::string capture_failure = "unsupported";  // what a failing capture_start answers
  std::atomic<int> capture_starts{0};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> capture_args;  // (display, width) of each start
  std::function<std::vector<platform::DisplayMode>(std::uint32_t)> modes;
  std::function<Result<void>(std::uint32_t, std::uint32_t, std::uint32_t)> resize;  // unset: "unsupported"
  std::function<void(std::uint32_t)> restore;
  std::optional<std::string> screen_state;
  std::optional<std::chrono::milliseconds> idle;
  std::atomic<int> wakes{0};
  // Privacy: the scan each display answers, the wallpaper calls, the blanking and what the platform offers for
  // privacy mode. Unset functions answer as the Linux desktop does ("unsupported", an empty scan).
  std::function<platform::PrivacyView(std::uint32_t, std::optional<std::uint64_t>)> privacy_scan;
  std::function<Result<void>()> wallpaper_hider;
  std::atomic<int> wallpaper_hides{0};
  std::atomic<int> wallpaper_restores{0};
  bool blank_supported = false;
  bool blank_native = false;
  bool hidden_supported = false;  // windows hidden from the picture can be listed
  std::function<Result<void>(bool)> blanker;
  std::atomic<int> blank_offs{0};
  std::atomic<bool> blackout{false};
  std::function<std::optional<platform::StillImage>(std::uint32_t)> still;
  // Input: what reaches the desktop, and the answers the input guard asks for.
  enum class Inject : std::uint8_t { input, release, checked };
  struct Injected {
    Inject via;
    platform::InputEvent event;
  };
  std::atomic<bool> checked_delivers{true};
  // The own-window reason for an event (none: not over an own window); the privileged window in front.
  std::function<std::optional<std::string>(const platform::InputEvent&)> own_window;
  std::function<std::optional<json::Value>()> privileged;
  std::optional<capture::CursorPosition> cursor;
  std::optional<capture::CursorShape> shape;
  std::atomic<bool> cursor_in_frames{false};
  std::atomic<int> cursor_mode_calls{0};
  // Runs before each injection is recorded, on the injecting thread; set before input starts.
  std::function<void()> on_inject;
  std::vector<Injected> injected() const {
    std::lock_guard lock(input_mu_);
    return injected_;
  }
  void clear_injected() {
    std::lock_guard lock(input_mu_);
    injected_.clear();
  }

  // Request jobs: module runs (unset: "unsupported"), the system overview (unset: an empty object; it may throw
  // to stand for a failed job) and the windows close_window was asked to close.
  std::function<Result<json::Value>(const std::string&, const json::Value&, const platform::ModuleCtx&)> module_run;
  std::function<json::Value()> overview;
  std::mutex closed_mu;
  std::vector<std::uint64_t> closed_windows;

  std::vector<platform::DisplayInfo> display_list() override { return displays; }
  Result<capture::CaptureHandle> capture_start(std::uint32_t, std::uint32_t, std::uint32_t,
                                               capture::FrameSink) override;
  void inject_input(std::uint32_t, const platform::InputEvent& e) override { record(Inject::input, e); }
  void inject_input_direct(std::uint32_t, const platform::InputEvent& e) override { record(Inject::release, e); }
  bool inject_input_elevated(std::uint32_t, const platform::InputEvent& e, bool) override {
    if (!checked_delivers) return false;
    record(Inject::checked, e);
    return true;
  }
  bool own_window_hit(std::uint32_t, const platform::InputEvent& e) override { return own_window && own_window(e); }
  std::optional<std::string> own_window_reason(std::uint32_t, const platform::InputEvent& e) override {
    return own_window ? own_window(e) : std::nullopt;
  }
  std::string backend_name() override { return "fake"; }
  std::optional<json::Value> privileged_foreground() override { return privileged ? privileged() : std::nullopt; }

  // The host clipboard the reads answer (empty at first); every read but the sequence is counted.
  struct Clipboard {
    std::optional<std::string> text;
    bool concealed = false;
    std::vector<std::filesystem::path> files;
    std::optional<platform::ClipboardImage> image;
    std::optional<std::uint64_t> sequence;
  };
  void set_clipboard(Clipboard c) {
    std::lock_guard lock(clipboard_mu_);
    clipboard_ = std::move(c);
  }
  int clipboard_reads() const { return clipboard_reads_.load(); }
  // Called on the reading thread by every clipboard read; set before the reads start.
  std::function<void()> on_clipboard_read;

  std::optional<std::string> clipboard_text() override { return read_clipboard().text; }
  bool clipboard_concealed() override { return read_clipboard().concealed; }
  void privacy_apply(const platform::PrivacySettings&) override {}
  platform::PrivacyView privacy_view(std::uint32_t d, std::optional<std::uint64_t> since) override {
    return privacy_scan ? privacy_scan(d, since) : platform::PrivacyView{};
  }
  std::vector<capture::ShareableWindow> window_list() override { return {}; }
  std::optional<json::Value> session_start_info() override { return {}; }
  bool close_window(std::uint64_t window) override {
    std::lock_guard lock(closed_mu);
    closed_windows.push_back(window);
    return false;
  }
  void set_clipboard_text(const std::string& text) override {
    if (clipboard_write_throws) throw std::runtime_error("clipboard write failed");
    if (clipboard_write_hook) clipboard_write_hook();
    std::lock_guard lock(clipboard_mu_);
    clipboard_writes_.push_back(text);
  }
  // Every text written to the clipboard, in order.
  std::vector<std::string> clipboard_writes() const {
    std::lock_guard lock(clipboard_mu_);
    return clipboard_writes_;
  }
  std::vector<std::string> missing_permissions() override { return {}; }
  std::optional<platform::DisplayInfo> all_displays_entry() override { return all_displays; }
  std::optional<platform::ClipboardImage> clipboard_image() override { return read_clipboard().image; }
  std::optional<std::uint64_t> clipboard_sequence() override {
    if (on_clipboard_read) on_clipboard_read();
    std::lock_guard lock(clipboard_mu_);
    return clipboard_.sequence;
  }
  void set_clipboard_image(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba) override {
    std::lock_guard lock(clipboard_mu_);
    clipboard_images_.push_back(platform::ClipboardImage{w, h, {rgba.begin(), rgba.end()}});
  }
  // Every picture written to the clipboard, in order.
  std::vector<platform::ClipboardImage> clipboard_images() const {
    std::lock_guard lock(clipboard_mu_);
    return clipboard_images_;
  }
  // A written file list becomes the clipboard's; a write is refused while `clipboard_files_refused` is set.
  std::vector<std::filesystem::path> clipboard_files() override { return read_clipboard().files; }
  bool set_clipboard_files(const std::vector<std::filesystem::path>& paths) override {
    std::lock_guard lock(clipboard_mu_);
    if (clipboard_files_refused) return false;
    clipboard_files_ = paths;
    clipboard_.files = paths;
    ++clipboard_file_writes;
    return true;
  }
  std::optional<std::vector<std::filesystem::path>> clipboard_file_list_set() const {
    std::lock_guard lock(clipboard_mu_);
    return clipboard_files_;
  }
  std::optional<std::filesystem::path> named_place_dir(std::string_view place) override {
    std::lock_guard lock(clipboard_mu_);
    auto it = places.find(std::string(place));
    if (it == places.end()) return std::nullopt;
    return it->second;
  }
  // The folders named_place_dir answers, by place.
  std::map<std::string, std::filesystem::path> places;
  bool clipboard_files_refused = false;
  int clipboard_file_writes = 0;

  std::vector<platform::DisplayMode> display_modes(std::uint32_t d) override {
    return modes ? modes(d) : std::vector<platform::DisplayMode>{};
  }
  Result<void> resize_display(std::uint32_t d, std::uint32_t w, std::uint32_t h) override {
    return resize ? resize(d, w, h) : unsupported();
  }
  void restore_display_size(std::uint32_t d) override {
    if (restore) restore(d);
  }
  Result<void> wallpaper_hide() override {
    wallpaper_hides.fetch_add(1);
    return wallpaper_hider ? wallpaper_hider() : unsupported();
  }
  Result<void> wallpaper_restore() override {
    wallpaper_restores.fetch_add(1);
    return wallpaper_hider ? Result<void>{} : unsupported();
  }
  std::optional<std::string> screen_locked() override { return screen_state; }
  std::optional<std::chrono::milliseconds> user_idle_time() override { return idle; }
  void simulate_user_activity() override { ++wakes; }
  bool secure_attention_available() override { return false; }

  bool power_supported() override { return power; }
  bool power_before_login_supported() override { return power_before_login; }
  bool hibernate_supported() override { return hibernate; }
  bool safe_mode_supported() override { return false; }
  Result<void> run_power_action(session::PowerAction action) override {
    power_runs.fetch_add(1);
    return power_action ? power_action(action) : unsupported();
  }
  bool privacy_mode_supported() override { return blank_supported; }
  bool privacy_guard_active() override { return blank_native; }
  Result<void> blank_set(bool on) override { return blanker ? blanker(on) : unsupported(); }
  std::string blank_off() override {
    blank_offs.fetch_add(1);
    return {};
  }
  json::Value diag_report() override { return overview ? overview() : json::Value::object(); }

  std::optional<capture::CursorPosition> cursor_position(std::uint32_t) override { return cursor; }
  std::optional<capture::CursorShape> cursor_shape() override { return shape; }
  bool compositor_running() override { return compositor; }
  std::optional<capture::DisplayGeometry> display_rect(std::uint32_t) override { return {}; }
  bool hidden_windows_supported() override { return hidden_supported; }
  std::vector<json::Value> extra_list(const json::Value&) override { return {}; }

  bool has_parec() override { return sound_capture; }
  Result<std::unique_ptr<platform::CaptureHandle>> capture_computer_sound(
      std::shared_ptr<platform::SampleSink>) override {
    return unsupported();
  }
  bool has_pacat() override { return sound_playback; }
  bool agent_connected() override { return false; }
  Result<std::unique_ptr<platform::CaptureHandle>> capture_microphone(std::shared_ptr<platform::SampleSink>) override {
    return unsupported();
  }
  Result<std::unique_ptr<platform::CaptureHandle>> capture_microphone_from(
      const std::string&, std::shared_ptr<platform::SampleSink>) override {
    return unsupported();
  }
  Result<std::unique_ptr<platform::VoiceSink>> voice_playback() override { return unsupported(); }

  void inhibit_sleep(bool) override {}
  bool set_cursor_mode(bool on) override {
    ++cursor_mode_calls;
    return cursor_in_frames.exchange(on);
  }
  std::vector<std::string> platform_module_ids() override { return modules; }
  bool module_action_offered(const std::string& module, const std::string& action) override {
    return !unoffered_actions.contains(module + "/" + action);
  }
  bool person_present() override { return person; }
  std::vector<json::Value> tool_list() override { return tools; }
  Result<json::Value> run_module(const std::string& module, const json::Value& args,
                                 const platform::ModuleCtx& ctx) override {
    if (module_run) return module_run(module, args, ctx);
    return unsupported();
  }

  std::vector<platform::ConsoleShell> console_shells() override { return shells; }
  bool console_window_supported() override { return console_window_ok; }
  bool is_elevated() override { return elevated; }
  std::optional<json::Value> console_elevation(const json::Value&) override { return {}; }
  Result<void> console_window(const std::string&) override { return unsupported(); }
  Result<platform::ConsoleResult> console_run(const platform::ConsoleRequest& request, platform::ConsoleOutput out,
                                              std::shared_ptr<std::atomic<bool>> cancel) override {
    if (console_runner) return console_runner(request, std::move(out), std::move(cancel));
    return unsupported();
  }
  void console_notify(std::int64_t token) override {
    std::lock_guard lock(released_mu);
    released_tokens.push_back(static_cast<std::uint64_t>(token));
  }

  Result<json::Value> tagged_action(const json::Value& a, const json::Value& b) override {
    if (tagged) return tagged(a, b);
    return unsupported();
  }
  void blackout_hold(bool on) override {
    std::lock_guard lock(holds_mu);
    hold_calls.push_back(on);
  }
  bool blackout_active() override { return blackout; }
  bool h264_software_ok() override {
    ++hw_encoder_calls;
    return hw_encoder_probe ? hw_encoder_probe() : false;
  }
  std::vector<capture::HwEncoderInfo> hw_encoders() override {
    ++hw_codecs_calls;
    return hw_codecs_probe ? hw_codecs_probe() : std::vector<capture::HwEncoderInfo>{};
  }
  bool takes_frame_channel() override { return false; }
  Result<void> shared_start(std::shared_ptr<void>, std::shared_ptr<void>) override { return unsupported(); }
  bool lossless_supported() override { return lossless; }
  std::optional<json::Value> optional_info(const json::Value&) override { return {}; }
  Result<void> send_secure_attention() override { return unsupported(); }

  std::uint64_t user_session_id() override { return user_session.load(); }
  std::optional<platform::StillImage> display_still_image(std::uint32_t d) override {
    return still ? still(d) : std::nullopt;
  }
  std::optional<std::string> input_unavailable() override {
    std::lock_guard lock(input_mu_);
    return no_input;
  }
  void set_no_input(std::optional<std::string> reason) {
    std::lock_guard lock(input_mu_);
    no_input = std::move(reason);
  }

 private:
  static Unexpected<Error> unsupported() { return fail(std::string(platform::kUnsupported)); }
  void record(Inject via, const platform::InputEvent& e) {
    if (on_inject) on_inject();
    std::lock_guard lock(input_mu_);
    injected_.push_back({via, e});
  }
  mutable std::mutex input_mu_;
  std::vector<Injected> injected_;
  std::optional<std::string> no_input;  // input_unavailable
  Clipboard read_clipboard() {
    clipboard_reads_.fetch_add(1);
    if (on_clipboard_read) on_clipboard_read();
    std::lock_guard lock(clipboard_mu_);
    return clipboard_;
  }
  mutable std::mutex clipboard_mu_;
  std::vector<platform::ClipboardImage> clipboard_images_;
  std::optional<std::vector<std::filesystem::path>> clipboard_files_;
  std::vector<std::string> clipboard_writes_;
  Clipboard clipboard_;
  std::atomic<int> clipboard_reads_{0};
};

}  // namespace pontra::test
