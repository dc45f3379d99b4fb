#include "engine/session/task.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/net_traversal/upnp_state.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/transfer/clip_shared.hpp"

namespace pontra::session {
namespace {

// Binds and closes a UDP socket on 0.0.0.0:`port`; the error text when the port cannot be had.
Result<void> try_bind_udp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno), errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(err), err);
  return {};
}

json::Value journal_extra(const SessionArgs& args) {
  json::Value extra = json::Value::object();
  extra.add("peer_id", args.peer_id);
  extra.add("peer_name", args.peer_name);
  extra.add("host_name", args.host_name);
  if (args.owner) extra.add("owner", *args.owner);
  return extra;
}

rt::Awaitable<void> session_task(std::shared_ptr<const SessionEnv> env, SessionArgs args,
                                 rt::WeakSender<SessionCmd> weak_inbox, rt::Receiver<SessionCmd> inbox) {
  auto shared = session_shared_build(args, std::move(weak_inbox), *env->clock);
  if (env->runtime) shared->pool = &env->runtime->blocking();
  const SessionBody body = env->body ? env->body : SessionBody(run_host_session);
  Result<void> outcome;
  try {
    outcome = co_await body(*env, std::move(args), shared, std::move(inbox));
  } catch (const std::exception& e) {
    // A cancelled task (its runtime stops) ends like a normal return.
    if (!is_cancellation(e)) outcome = fail(e.what());
  } catch (...) {
    outcome = fail("nieznany wyjatek");
  }
  if (!outcome) log::warn(kLogTarget, "sesja {}: {}", shared->session_id, outcome.error().message);
  end_session(*shared, "closed");
}

}  // namespace

std::shared_ptr<net_traversal::PortLease> bind_session_port(std::shared_ptr<net_traversal::PortLease> lease) {
  if (!lease) return nullptr;
  if (try_bind_udp(lease->port())) return lease;
  log::warn(kLogTarget, "port {} zajety przez inny program - sesja na losowym porcie", lease->port());
  // Released now, whoever else still refers to the lease: the port is free for the next session.
  net_traversal::upnp_release(*lease);
  return nullptr;
}

std::shared_ptr<SessionShared> session_shared_build(SessionArgs& args, rt::WeakSender<SessionCmd> inbox,
                                                    const util::Clock& clock) {
  auto shared = std::make_shared<SessionShared>();
  SessionShared& s = *shared;
  s.perm = std::make_shared<PermSlot>();
  s.session_id = args.session;
  s.peer_id = args.peer_id;
  s.platform = args.platform;
  s.registry = args.registry;
  s.clip = std::make_shared<transfer::ClipShared>(args.session, args.platform, s.perm, args.host_tx);
  s.clip->clock = &clock;
  s.clock = &clock;
  s.started = clock.now();
  s.port_mapping = bind_session_port(std::move(args.port_lease));
  s.to_host = args.host_tx;
  s.signal_tx = args.signal_tx;
  s.journal.emplace(journal::journal_open(args.journal_dir, "host", args.session, journal_extra(args), clock));
  s.inbox = std::move(inbox);
  s.invite = args.invited;
  s.journal_withheld = args.help;
  s.activity = args.activity;
  s.last_remote_input = args.last_remote_input;
  s.uipc = args.uipc;
  s.camera_available = args.camera_available;
  if (s.registry) session_task_prepare(*s.registry, shared);
  return shared;
}

rt::Sender<SessionCmd> spawn_session(std::shared_ptr<const SessionEnv> env, SessionArgs args) {
  auto [tx, rx] = rt::Channel<SessionCmd>();
  rt::WeakSender<SessionCmd> weak(tx);
  rt::Runtime* runtime = env->runtime;
  (void)runtime->spawn(session_task(std::move(env), std::move(args), std::move(weak), std::move(rx)));
  return std::move(tx);
}

std::function<rt::Sender<SessionCmd>(SessionArgs)> session_spawner(SessionEnv env) {
  auto shared_env = std::make_shared<const SessionEnv>(std::move(env));
  return [shared_env](SessionArgs args) { return spawn_session(shared_env, std::move(args)); };
}

void session_task_prepare(SessionRegistry& registry, const std::shared_ptr<SessionShared>& shared) {
  std::lock_guard lock(registry.sessions_mu);
  std::erase_if(registry.sessions, [](const std::weak_ptr<SessionShared>& w) { return w.expired(); });
  registry.sessions.push_back(shared);
}

void session_registry_touch(SessionRegistry& registry, const util::Clock& clock) {
  std::lock_guard lock(registry.system_change_mu);
  registry.last_system_change = clock.now();
}

}  // namespace pontra::session
