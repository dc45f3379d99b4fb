#pragma once

// The system's desktop portal frontend (/usr/libexec/xdg-desktop-portal) headless on a session bus of the test's
// own, with the scripted backend tests/support/portal_backend.py behind it and the permission store it keeps restore
// data in. The backend logs every call the frontend makes; a monitor on the bus records every call made to the
// frontend. Every process started here is ended by its pid when the object goes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/util/child_process.hpp"
#include "engine/util/result.hpp"
#include "support/dbus_bus.hpp"
#include "support/temp_dir.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace pontra::test {

struct PortalCall {
  std::string interface, member, path, args;  // args in GVariant text form with types
};

// Filled by the monitor's connection thread.
struct PortalCallLog {
  std::mutex mu;
  std::vector<PortalCall> calls;
};

struct PortalFrontendOptions {
  std::string script = "{}";   // the backend's script, a JSON object
  bool remote_desktop = true;  // whether the backend's portal file names RemoteDesktop
  // The runtime folder of the PipeWire daemon the frontend hands out remotes of; none: a folder without one.
  std::optional<std::filesystem::path> pipewire_runtime;
};

class PortalFrontend {
 public:
  static Result<std::unique_ptr<PortalFrontend>> start(const PortalFrontendOptions& options = {});
  ~PortalFrontend();
  PortalFrontend(const PortalFrontend&) = delete;
  PortalFrontend& operator=(const PortalFrontend&) = delete;

  const PrivateBus& bus() const { return *bus_; }
  // A new connection to the bus, as a program's own session-bus connection; the caller unrefs it.
  GDBusConnection* connect() const;

  // Merges `json` into the backend's script.
  Result<void> configure(const std::string& json) const;
  // Answers the Starts the backend holds.
  Result<void> release() const;
  // What the backend was asked by the frontend, oldest first.
  std::vector<PortalCall> backend_calls() const;
  // The method calls made to the frontend, oldest first.
  std::vector<PortalCall> frontend_calls() const;

  // A frontend that stops answering, and goes on again.
  void pause() const;
  void resume() const;

 private:
  PortalFrontend() = default;
  Result<util::ChildProcess> spawn(std::vector<std::string> argv,
                                   std::vector<std::pair<std::string, std::string>> extra) const;

  TempDir dir_;
  std::filesystem::path runtime_;
  std::unique_ptr<PrivateBus> bus_;
  std::optional<util::ChildProcess> store_, backend_, frontend_;
  GDBusConnection* monitor_conn_ = nullptr;
  std::unique_ptr<PortalCallLog> monitored_ = std::make_unique<PortalCallLog>();
};

}  // namespace pontra::test
