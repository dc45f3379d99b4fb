#include "engine/capture/portal_thread.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "engine/capture/portal_token.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/oneshot.hpp"

namespace pontra::capture {

namespace {

// How often the idle worker looks whether the queue has closed; a close wakes it at once anyway.
constexpr std::chrono::milliseconds kQueuePoll{1000};

struct GrantSummary {
  std::vector<PortalStream> streams;
  util::UniqueFd pipewire_fd;
  bool input = false;
  bool remote_desktop = false;  // the RemoteDesktop flow granted it (with or without input devices)
};

// What the last grant said about input; read without the start lock.
enum class GrantInput { unknown, input, no_remote_desktop, refused };
std::atomic<GrantInput>& last_grant_input() {
  static std::atomic<GrantInput> state{GrantInput::unknown};
  return state;
}
using PortalAnswer = std::variant<std::string, GrantSummary>;

std::mutex& current_mu() {
  static std::mutex mu;
  return mu;
}
std::weak_ptr<PortalSession>& current_session() {
  static std::weak_ptr<PortalSession> session;
  return session;
}

void serve_input(const PortalLink& link, const PortalThreadOptions& options, const PortalGrant& grant,
                 rt::Receiver<PortalCommand>& queue) {
  PortalInputWarning warning(options.clock);
  std::optional<PortalCommand> held;
  while (!queue.closed() || held) {
    auto command = portal_next_command(queue, held, kQueuePoll);
    if (!command || !grant.input) continue;
    if (auto r = portal_send_input(link, grant.session, *command, options.input_call_limit); !r) {
      warning.failed(r.error().text);
    }
  }
}

void close_session(const PortalLink& link, const PortalThreadOptions& options, const std::string& session) {
  if (auto r = portal_close_session(link, session, options.input_call_limit); !r) {
    log::warn(kPortalLogTarget, "portal: zamkniecie sesji: {}", r.error().text);
  }
}

void portal_session_worker(const PortalLink& link, const PortalThreadOptions& options,
                           rt::OneshotSender<PortalAnswer> reply, rt::Receiver<PortalCommand> queue) {
  auto token = portal_token_read(link.data_dir);
  if (link.bus == nullptr) {
    reply.send(PortalAnswer(std::string("portal ScreenCast: brak polaczenia z magistrala sesji")));
    return;
  }
  auto grant = portal_remote_desktop_flow(link, token);
  const bool remote_desktop = grant.has_value();
  if (!grant) {
    if (grant.error().kind == PortalErrorKind::cancelled) {
      reply.send(PortalAnswer(std::string(kPortalDenied)));
      return;
    }
    log::warn(kPortalLogTarget, "portal: RemoteDesktop niedostepny ({}) - tylko podglad", grant.error().text);
    grant = portal_screencast_flow(link, token);
    if (!grant) {
      reply.send(PortalAnswer(portal_denied_error(grant.error())));
      return;
    }
  }
  token.reset();
  GrantSummary summary{grant->streams, std::move(grant->pipewire_fd), grant->input, remote_desktop};
  // A grant that comes after the start gave up is closed at once: nothing would ever use it.
  if (!reply.send(PortalAnswer(std::move(summary)))) serve_input(link, options, *grant, queue);
  close_session(link, options, grant->session);
}

void portal_thread_main(PortalThreadOptions options, GDBusConnection* bus, rt::OneshotSender<PortalAnswer> reply,
                        rt::Receiver<PortalCommand> queue) {
  pthread_setname_np(pthread_self(), "krv-portal");
  // Replies and Response signals of this thread's calls are dispatched on its own context.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    PortalLink link{bus, context, options.data_dir};
    portal_session_worker(link, options, std::move(reply), std::move(queue));
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (bus) g_object_unref(bus);
}

}  // namespace

PortalSession::~PortalSession() {
  commands.reset();
  streams.clear();
  pipewire_fd.reset();
}

std::string portal_denied_error(const PortalError& error) {
  return error.kind == PortalErrorKind::cancelled ? std::string(kPortalDenied) : error.text;
}

Result<std::shared_ptr<PortalSession>> portal_thread_start(const PortalThreadOptions& options) {
  std::lock_guard lock(current_mu());
  if (auto live = current_session().lock()) return live;

  auto [reply, answer] = rt::Oneshot<PortalAnswer>();
  auto [sender, queue] = rt::Channel<PortalCommand>();
  GDBusConnection* bus = options.bus ? options.bus() : nullptr;
  if (bus) g_object_ref(bus);
  try {
    std::thread(portal_thread_main, options, bus, std::move(reply), std::move(queue)).detach();
  } catch (const std::system_error& e) {
    if (bus) g_object_unref(bus);
    return fail(e.what(), e.code().value());
  }
  auto got = answer.wait_for(options.decision_limit);
  if (!got) return fail(std::string(kPortalNoDecision));
  if (auto* text = std::get_if<std::string>(&*got)) return fail(*text);
  auto& summary = std::get<GrantSummary>(*got);
  log::info(kPortalLogTarget, "portal: {} strumieni, wejscie: {}", summary.streams.size(), summary.input);
  last_grant_input().store(summary.input            ? GrantInput::input
                           : summary.remote_desktop ? GrantInput::refused
                                                    : GrantInput::no_remote_desktop);

  auto session = std::make_shared<PortalSession>();
  session->streams = std::move(summary.streams);
  session->input_enabled = summary.input;
  session->commands = std::move(sender);
  session->pipewire_fd = std::move(summary.pipewire_fd);
  current_session() = session;
  return session;
}

bool portal_offers_remote_desktop(const PortalThreadOptions& options, std::chrono::milliseconds limit) {
  GDBusConnection* bus = options.bus ? options.bus() : nullptr;
  if (bus == nullptr) return false;
  // The portal frontend exports the interface only when a backend of this desktop implements it.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  // A portal that does not answer in time may still offer it: only a clear answer counts as "not offered".
  const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_error_free(error);
  return timed_out;
}

std::optional<std::string> portal_input_unavailable(const PortalThreadOptions& options,
                                                    std::chrono::milliseconds limit) {
  switch (last_grant_input().load()) {
    case GrantInput::input:
      return std::nullopt;
    case GrantInput::refused:
      return std::string("input_refused");
    case GrantInput::no_remote_desktop:
      return std::string("no_remote_desktop");
    case GrantInput::unknown:
      break;
  }
  if (portal_offers_remote_desktop(options, limit)) return std::nullopt;
  return std::string("no_remote_desktop");
}

std::shared_ptr<const PortalInput> portal_input_handle() {
  std::lock_guard lock(current_mu());
  return current_session().lock();
}

}  // namespace pontra::capture
