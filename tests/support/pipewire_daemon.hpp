#pragma once

// A PipeWire daemon and session manager of a test's own, headless, with their runtime folder, home and session bus;
// GStreamer's videotestsrc feeds Video/Source nodes into it through pipewiresink.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/child_process.hpp"
#include "engine/util/run_program.hpp"
#include "support/dbus_bus.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

// A connection to the Unix socket at `path`; invalid when it cannot be made.
inline util::UniqueFd connect_unix(const std::filesystem::path& path) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (!fd.valid() || p.size() >= sizeof a.sun_path) return {};
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

class PipeWireDaemon {
 public:
  static Result<std::unique_ptr<PipeWireDaemon>> start() {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    std::unique_ptr<PipeWireDaemon> d(new PipeWireDaemon);
    fs::create_directories(d->dir_ / "run");
    fs::permissions(d->dir_ / "run", fs::perms::owner_all);
    fs::create_directories(d->dir_ / "home");
    auto bus = PrivateBus::start();
    if (!bus) return fail("session bus: " + bus.error().message);
    d->bus_ = std::move(*bus);
    auto pipewire = d->spawn({"pipewire"});
    if (!pipewire) return fail(pipewire.error());
    d->pipewire_.emplace(std::move(*pipewire));
    // Waiting for a child process to open its socket, bounded.
    if (!eventually([&] { return connect_unix(d->socket()).valid(); }, 15s, 20ms))
      return fail("pipewire did not come up");
    // Without the session manager nothing links the capture to its node.
    auto wireplumber = d->spawn({"wireplumber"});
    if (!wireplumber) return fail(wireplumber.error());
    d->wireplumber_.emplace(std::move(*wireplumber));
    return d;
  }

  std::filesystem::path socket() const { return dir_ / "run" / "pipewire-0"; }

  Result<util::ChildProcess> spawn(std::vector<std::string> argv) const {
    util::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.env_set = env();
    spec.env_unset = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER"};
    spec.out = util::ChildStdio::null;
    spec.err = util::ChildStdio::null;
    return util::ChildProcess::start(spec);
  }

  // A live test picture of `format` in pipewiresink's own Video/Source node named `name`.
  Result<util::ChildProcess> producer(const std::string& name, const std::string& format, int width, int height,
                                      const std::string& pattern) const {
    return spawn({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=" + pattern, "!",
                  "video/x-raw,format=" + format + ",width=" + std::to_string(width) +
                      ",height=" + std::to_string(height) + ",framerate=30/1",
                  "!", "pipewiresink", "mode=provide",
                  "stream-properties=props,media.class=Video/Source,node.name=" + name});
  }

  // The id of the node named `name`, once the daemon lists it.
  std::optional<std::uint32_t> node_id(const std::string& name) const {
    using namespace std::chrono_literals;
    std::optional<std::uint32_t> id;
    eventually(
        [&] {
          util::RunSpec dump_spec;
          dump_spec.argv = {"pw-dump"};
          dump_spec.env_set = env();
          dump_spec.deadline = 5s;
          auto dump = util::run_program(dump_spec);
          if (!dump || !dump->exited_zero()) return false;
          util::RunSpec jq_spec;
          jq_spec.argv = {"jq", "-r", ".[] | select(.info.props[\"node.name\"] == \"" + name + "\") | .id"};
          jq_spec.input = dump->out;
          jq_spec.deadline = 5s;
          auto found = util::run_program(jq_spec);
          if (!found || found->out.empty()) return false;
          id = static_cast<std::uint32_t>(std::stoul(found->out));
          return true;
        },
        30s, 100ms);
    return id;
  }

 private:
  PipeWireDaemon() = default;
  std::vector<std::pair<std::string, std::string>> env() const {
    const std::filesystem::path home = dir_ / "home";
    return {
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},     {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()}, {"XDG_STATE_HOME", (home / ".state").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},   {"DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_->address() : ""}};
  }

  TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::optional<util::ChildProcess> pipewire_;
  std::optional<util::ChildProcess> wireplumber_;
};

}  // namespace pontra::test
