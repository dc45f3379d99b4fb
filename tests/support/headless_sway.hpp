#pragma once

// A headless sway with software rendering, as "nobody" when the tests run as root (it refuses to run as root), with
// a runtime folder of its own: a Wayland desktop without XWayland for tests that need one.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "engine/util/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

inline bool program_on_path(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class HeadlessSway {
 public:
  // The running compositor, or why it cannot run here (the text a test skips with).
  static std::unique_ptr<HeadlessSway> start(std::string& why_not) {
    using namespace std::chrono_literals;
    if (!program_on_path("sway")) {
      why_not = "sway is not installed";
      return nullptr;
    }
    auto sway = std::unique_ptr<HeadlessSway>(new HeadlessSway());
    std::filesystem::permissions(sway->runtime_.path(), std::filesystem::perms::owner_all);
    const auto config = sway->runtime_.path() / "config";
    std::ofstream(config) << "";
    util::ChildSpec spec;
    if (::geteuid() == 0) {
      if (::chown(sway->runtime_.path().c_str(), 65534, 65534) != 0 || !program_on_path("setpriv")) {
        why_not = "cannot hand a runtime folder to nobody";
        return nullptr;
      }
      std::filesystem::permissions(config, std::filesystem::perms::all);
      spec.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "sway", "-c", config.string()};
    } else {
      spec.argv = {"sway", "-c", config.string()};
    }
    spec.env_set = {{"XDG_RUNTIME_DIR", sway->runtime_.path().string()},
                    {"WLR_BACKENDS", "headless"},
                    {"WLR_RENDERER", "pixman"},
                    {"WLR_LIBINPUT_NO_DEVICES", "1"},
                    {"HOME", sway->runtime_.path().string()}};
    spec.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    spec.out = util::ChildStdio::null;
    spec.err = util::ChildStdio::null;
    auto child = util::ChildProcess::start(spec);
    if (!child) {
      why_not = "sway cannot be started: " + child.error().message;
      return nullptr;
    }
    sway->child_.emplace(std::move(*child));
    const auto socket = sway->socket();
    if (!eventually([&] { return std::filesystem::exists(socket) && !sway->child_->try_wait(); }, 10s, 10ms)) {
      why_not = "sway did not come up headless here";
      return nullptr;
    }
    return sway;
  }

  const std::filesystem::path& runtime_dir() const { return runtime_.path(); }
  // The compositor's socket, a full path that WAYLAND_DISPLAY may name.
  std::filesystem::path socket() const { return runtime_.path() / "wayland-1"; }

 private:
  HeadlessSway() = default;
  TempDir runtime_;
  std::optional<util::ChildProcess> child_;
};

}  // namespace pontra::test
