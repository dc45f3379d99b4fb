#pragma once

// The shell's side of the running host service: the requests it sends without waiting, the stop request and the
// wait for the service's end. The host service's own handle implements `HostLink`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/util/json_value.hpp"

namespace pontra::app {

// The requests the shell hands over without waiting for a reply.
namespace host_cmd {
struct SetPasswordHash {
  std::optional<std::string> hash;  // none clears the unattended-access password
};
struct UnpinAccount {};
struct SetAllowList {
  std::vector<std::string> entries;
};
struct SetOwnDevicesNoPassword {
  bool on = false;
};
struct SetCameraUnattended {
  bool on = false;
};
struct SetClipSync {
  bool send = false;
  bool receive = false;
};
struct SetNetwork {
  json::Value settings;  // the UPnP and direct-port settings record
};
struct SetOwnDeviceFiles {
  bool on = false;
};
struct SetForceRelay {
  bool on = false;
};
}  // namespace host_cmd

using HostCommand =
    std::variant<host_cmd::SetPasswordHash, host_cmd::UnpinAccount, host_cmd::SetAllowList,
                 host_cmd::SetOwnDevicesNoPassword, host_cmd::SetCameraUnattended, host_cmd::SetClipSync,
                 host_cmd::SetNetwork, host_cmd::SetOwnDeviceFiles, host_cmd::SetForceRelay>;

class HostLink {
 public:
  virtual ~HostLink() = default;
  // Hands one request to the service; never blocks, and a reply channel, if any, is dropped unread.
  virtual void send(HostCommand command) = 0;
  // Asks the service to stop (HostCmd::Shutdown); never blocks.
  virtual void shutdown() = 0;
  // Waits up to `limit` for the service's completion signal; whether it fired.
  virtual bool wait_ended(std::chrono::milliseconds limit) = 0;
};

// Cloneable like the service's own handle: every clone reaches the same service.
using HostHandle = std::shared_ptr<HostLink>;

}  // namespace pontra::app
