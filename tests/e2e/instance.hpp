#pragma once

// One instance of the desktop program for end-to-end runs: the test driver in a world of its own (private X
// server, session bus, HOME and XDG folders, see process_fixture.hpp), configured for the local signalling
// server over ws:// and driven through its control socket (test_control.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/json.hpp"
#include "shell/app/process_fixture.hpp"
#include "shell/config/config.hpp"
#include "support/fake_stun.hpp"

namespace pontra::test {

struct AppWindowInfo {
  std::string label;
  bool visible = false;
  int x = 0, y = 0, width = 0, height = 0;
};

class Instance {
 public:
  // Writes the settings and the codec into a fresh world of this screen size and starts the program.
  // `env`: further variables of the program's environment (replacing the world's own of the same name).
  Instance(unsigned width, unsigned height, const config::Config& settings, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Instance();

  AppWorld& world() { return world_; }
  Child& child() { return *child_; }
  bool running() { return child_ && child_->running(); }
  // Starts the program again in the same world, with the same arguments, once the last one has ended.
  void restart();

  // One request on the control socket; {"ok":false,...} when the socket cannot be reached in time.
  json::Value call(const json::Value& request, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The script's result (the body of an async function), or none when it failed.
  std::optional<json::Value> eval(const std::string& label, const std::string& script);
  // Runs `script` until its result is true, within the limit.
  bool wait_true(const std::string& label, const std::string& script,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::vector<AppWindowInfo> windows();
  // The label of the first window whose label begins with `prefix` and is not in `seen`, waiting for it.
  std::optional<std::string> wait_window(const std::string& prefix, const std::vector<std::string>& seen = {},
                                         std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Writes the visible page as PNG into the screens folder under `name`; its path, or none.
  std::optional<std::filesystem::path> snapshot(const std::string& label, const std::string& name);
  // Writes the whole X screen of the world, as a person sees it, as PNG into the screens folder, once the window
  // `label` shows its page as it is now; its path, or none.
  std::optional<std::filesystem::path> screen(const std::string& label, const std::string& name);
  // Everything the program wrote to standard error so far, for failure messages.
  std::string diagnostics() const;

 private:
  AppWorld world_;
  FakeStun stun_;  // the host's STUN server: address gathering stays on this machine
  std::filesystem::path control_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<Child> child_;
};

// A settings record for an end-to-end instance: the given name and key, the local server, nothing that reaches
// out or opens extra windows.
config::Config e2e_settings(std::string name, char key_digit, std::string signal_url);

// The RGB colour of one pixel of a PNG, or none.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
std::optional<Rgb> png_pixel(const std::filesystem::path& png, int x, int y);
// The test picture's counter in a PNG file of the whole picture; none when the file or the counter cannot be read.
std::optional<std::uint16_t> png_counter(const std::filesystem::path& png);

}  // namespace pontra::test
