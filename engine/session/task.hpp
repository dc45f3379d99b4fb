#pragma once

// The start of a host session: the spawner the host service calls for each admitted request, the session task it
// starts, the check of the session's reserved UDP port and the host-wide registry of live sessions.
//
// Each session runs as one task on a strand of its own, where its peer connection lives; other tasks reach it only
// through its inbox and its `PeerChannel`s. The host service's command sender is the only one that keeps the inbox
// open: the session itself holds a weak sender, so a session whose host service is gone sees its inbox close and
// ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/rt/channel.hpp"
#include "engine/media/encoder_thread.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/channels/channels.hpp"
#include "engine/session/shared.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

struct SessionEnv;
struct EncoderProbes;

// The session's body: runs until the session ends and returns its failure text, if any.
using SessionBody = std::function<rt::Awaitable<Result<void>>(
    const SessionEnv& env, SessionArgs args, std::shared_ptr<SessionShared> shared, rt::Receiver<SessionCmd> inbox)>;

// What every session of a host runs with.
struct SessionEnv {
  rt::Runtime* runtime = nullptr;
  const util::Clock* clock = &util::system_clock();
  std::optional<std::filesystem::path> data_dir;  // the per-user data directory
  // The peer connection's local addresses (empty: every interface) and the trust anchors of its relays.
  std::vector<std::string> local_addresses;
  std::string trust_anchors_pem;
  // The hardware probes the sessions share; null: the process's own.
  std::shared_ptr<EncoderProbes> probes;
  // Limits of the start-up's waits.
  rt::Duration probe_budget = std::chrono::seconds(15);
  rt::Duration vpn_limit = std::chrono::seconds(5);
  rt::Duration resolve_limit = std::chrono::seconds(3);
  // The start-up's VPN check (`detect_vpn` in production); unset: no check, the session counts as without VPN.
  std::function<std::optional<std::string>()> vpn_probe;
  // Where the sessions' encoder threads get their encoders; unset: the process's codec library.
  std::function<media::EncoderDeps()> encoder_deps;
  // Unset: `run_host_session`.
  SessionBody body;
};

// The session's body: the start-up, then the event loop.
rt::Awaitable<Result<void>> run_host_session(const SessionEnv& env, SessionArgs args,
                                             std::shared_ptr<SessionShared> shared, rt::Receiver<SessionCmd> inbox);

// Starts a session task for `args` on `env.runtime` and returns the host service's sender into its inbox.
rt::Sender<SessionCmd> spawn_session(std::shared_ptr<const SessionEnv> env, SessionArgs args);
// `spawn_session` over one environment, for `HostDeps::spawn_session`.
std::function<rt::Sender<SessionCmd>(SessionArgs)> session_spawner(SessionEnv env);

// The lease when its port can be bound now; otherwise none, after a warning and with the reservation released.
std::shared_ptr<net_traversal::PortLease> bind_session_port(std::shared_ptr<net_traversal::PortLease> lease);

// Builds the session's shared record from `args`: the clipboard state, the checked port lease (taken out of
// `args`), the open journal and the weak inbox sender; registers it in the host's registry.
std::shared_ptr<SessionShared> session_shared_build(SessionArgs& args, rt::WeakSender<SessionCmd> inbox,
                                                    const util::Clock& clock);

// Forgets the sessions that are gone (keeping the others' order) and adds `shared`.
void session_task_prepare(SessionRegistry& registry, const std::shared_ptr<SessionShared>& shared);
// Marks a system change made now.
void session_registry_touch(SessionRegistry& registry, const util::Clock& clock);

}  // namespace pontra::session
