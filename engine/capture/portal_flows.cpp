#include "engine/capture/portal_flows.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/random.h>

#include <array>
#include <climits>
#include <memory>

#include "engine/capture/portal_token.hpp"

namespace pontra::capture {

namespace {

constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";
constexpr std::string_view kPortalErrorPrefix = "org.freedesktop.portal.Error.";
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Replies to the calls that only open a request come at once; the user's decision arrives as the Response.
constexpr int kReplyLimitMs = 25000;
// How often a request waiting for its Response looks whether the bus is still there.
constexpr guint kBusCheckMs = 500;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

PortalError portal_error(PortalErrorKind kind, std::string text) { return PortalError{kind, std::move(text)}; }

PortalError error_of_call(GError* e, std::string* error_name = nullptr) {
  if (e == nullptr) return portal_error(PortalErrorKind::dbus, "D-Bus: nieznany blad");
  std::string name;
  if (g_dbus_error_is_remote_error(e)) {
    gchar* n = g_dbus_error_get_remote_error(e);
    if (n) name = n;
    g_free(n);
    g_dbus_error_strip_remote_error(e);
  }
  if (error_name) *error_name = name;
  if (name.starts_with(kPortalErrorPrefix)) {
    return portal_error(PortalErrorKind::portal, fmt::format("Portal request failed: {}", e->message));
  }
  return portal_error(PortalErrorKind::dbus, fmt::format("D-Bus: {}", e->message));
}

// One method call, its reply awaited on the link's context.
struct CallWait {
  bool done = false;
  GVariant* reply = nullptr;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
};

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* w = static_cast<CallWait*>(data);
  w->reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &w->fds, res, &w->error);
  w->done = true;
}

void start_call(const PortalLink& link, const std::string& path, std::string_view interface, const char* method,
                GVariant* args, const GVariantType* reply_type, int limit_ms, CallWait& wait) {
  g_dbus_connection_call_with_unix_fd_list(link.bus, std::string(kPortalBusName).c_str(), path.c_str(),
                                           std::string(interface).c_str(), method, args, reply_type,
                                           G_DBUS_CALL_FLAGS_NONE, limit_ms, nullptr, nullptr, on_reply, &wait);
}

struct CallResult {
  VariantPtr reply;
  GUnixFDList* fds = nullptr;  // owned
  ~CallResult() {
    if (fds) g_object_unref(fds);
  }
};

PortalResult<std::unique_ptr<CallResult>> call(const PortalLink& link, const std::string& path,
                                               std::string_view interface, const char* method, GVariant* args,
                                               const GVariantType* reply_type, int limit_ms,
                                               std::string* error_name = nullptr) {
  CallWait wait;
  start_call(link, path, interface, method, args, reply_type, limit_ms, wait);
  while (!wait.done) g_main_context_iteration(link.context, TRUE);
  ErrorPtr error(wait.error);
  if (!wait.reply) {
    if (wait.fds) g_object_unref(wait.fds);
    return Unexpected<PortalError>(error_of_call(error.get(), error_name));
  }
  auto r = std::make_unique<CallResult>();
  r->reply.reset(wait.reply);
  r->fds = wait.fds;
  return r;
}

// A request: the Response match first, then the call; done when both the reply and the Response are in.
struct RequestWait {
  CallWait call;
  bool responded = false;
  std::uint32_t code = 2;
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<RequestWait*>(data);
  if (w->responded || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(params, "(u@a{sv})", &w->code, &w->results);
  w->responded = true;
}

gboolean keep_ticking(gpointer) { return G_SOURCE_CONTINUE; }

// Runs one portal request whose options carry `token` as "handle_token"; the Response's results on code 0.
PortalResult<VariantPtr> request(const PortalLink& link, std::string_view interface, const char* method, GVariant* args,
                                 const std::string& token) {
  const char* unique = g_dbus_connection_get_unique_name(link.bus);
  if (unique == nullptr) {
    g_variant_unref(g_variant_ref_sink(args));
    return Unexpected(portal_error(PortalErrorKind::dbus, "D-Bus: brak nazwy polaczenia"));
  }
  const auto path = portal_request_path(unique, token);
  RequestWait wait;
  const guint sub = g_dbus_connection_signal_subscribe(link.bus, std::string(kPortalBusName).c_str(),
                                                       std::string(kRequestInterface).c_str(), "Response", path.c_str(),
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
  start_call(link, std::string(kPortalObject), interface, method, args, G_VARIANT_TYPE("(o)"), kReplyLimitMs,
             wait.call);
  // The connection's "closed" signal belongs to the context it was made on, so a lost bus is looked for here.
  GSource* tick = g_timeout_source_new(kBusCheckMs);
  g_source_set_callback(tick, keep_ticking, nullptr, nullptr);
  g_source_attach(tick, link.context);
  while (!wait.call.done || (wait.call.reply && !wait.responded && !g_dbus_connection_is_closed(link.bus))) {
    g_main_context_iteration(link.context, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  g_dbus_connection_signal_unsubscribe(link.bus, sub);
  VariantPtr reply(wait.call.reply);
  VariantPtr results(wait.results);
  ErrorPtr error(wait.call.error);
  if (wait.call.fds) g_object_unref(wait.call.fds);
  if (!reply) return Unexpected(error_of_call(error.get()));
  if (!wait.responded) {
    return Unexpected(portal_error(PortalErrorKind::no_response, "Portal request didn't receive a response"));
  }
  if (wait.code == 1) return Unexpected(portal_error(PortalErrorKind::cancelled, "Portal request was cancelled"));
  if (wait.code != 0) {
    return Unexpected(portal_error(PortalErrorKind::ended, "Portal request didn't succeed with no information"));
  }
  return results;
}

// The one value of `key` in an a{sv} result of type `type`; none when absent; a second entry or another type is
// malformed.
PortalResult<VariantPtr> lookup(GVariant* dict, const char* key, const GVariantType* type) {
  VariantPtr found;
  GVariantIter iter;
  const gchar* k = nullptr;
  GVariant* v = nullptr;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_next(&iter, "{&sv}", &k, &v)) {
    VariantPtr value(v);
    if (std::string_view(k) != key) continue;
    if (found) return Unexpected(portal_error(PortalErrorKind::malformed, fmt::format("klucz {} dwa razy", key)));
    if (!g_variant_is_of_type(value.get(), type)) {
      return Unexpected(portal_error(PortalErrorKind::malformed,
                                     fmt::format("klucz {}: typ {}", key, g_variant_get_type_string(value.get()))));
    }
    found = std::move(value);
  }
  return found;
}

struct StartResults {
  std::vector<PortalStream> streams;
  std::optional<std::string> restore_token;
  std::optional<std::uint32_t> devices;
};

PortalResult<StartResults> start_results(GVariant* results, bool remote_desktop) {
  StartResults out;
  auto streams = lookup(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!streams) return Unexpected(streams.error());
  if (*streams) {
    auto list = portal_streams(streams->get());
    if (!list) return Unexpected(list.error());
    out.streams = std::move(*list);
  }
  auto token = lookup(results, "restore_token", G_VARIANT_TYPE_STRING);
  if (!token) return Unexpected(token.error());
  if (*token) out.restore_token = g_variant_get_string(token->get(), nullptr);
  if (remote_desktop) {
    auto devices = lookup(results, "devices", G_VARIANT_TYPE_UINT32);
    if (!devices) return Unexpected(devices.error());
    if (*devices) out.devices = g_variant_get_uint32(devices->get());
    auto clipboard = lookup(results, "clipboard_enabled", G_VARIANT_TYPE_BOOLEAN);
    if (!clipboard) return Unexpected(clipboard.error());
  }
  return out;
}

PortalResult<void> check_version(const PortalLink& link, std::string_view interface) {
  std::string name;
  auto r = call(link, std::string(kPortalObject), "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", std::string(interface).c_str(), "version"), G_VARIANT_TYPE("(v)"), kReplyLimitMs,
                &name);
  if (r) return {};
  // Only an InvalidArgs answer naming the interface counts; any other failure is read as version 1.
  if (name == "org.freedesktop.DBus.Error.InvalidArgs" && r.error().text.find(interface) != std::string::npos) {
    return Unexpected(portal_error(PortalErrorKind::not_found,
                                   fmt::format("A portal frontend implementing `{}` was not found", interface)));
  }
  return {};
}

// CreateSession with a request and a session token, on `interface`; the checked session path.
PortalResult<std::string> create_session(const PortalLink& link, std::string_view interface) {
  const auto request_token = portal_random_token();
  const auto session_token = portal_random_token();
  const auto session = portal_session_path(g_dbus_connection_get_unique_name(link.bus), session_token);
  auto results =
      request(link, interface, "CreateSession",
              g_variant_new("(@a{sv})", portal_create_session_options(request_token, session_token)), request_token);
  if (!results) return Unexpected(results.error());
  if (auto ok = portal_check_session_handle(results->get(), session); !ok) return Unexpected(ok.error());
  return session;
}

void close_after_failure(const PortalLink& link, const std::string& session) {
  (void)portal_close_session(link, session, std::chrono::milliseconds(kReplyLimitMs));
}

PortalResult<PortalGrant> open_remote(const PortalLink& link, const std::string& session, bool remote_desktop,
                                      GVariant* results);

// Start; then its results, the token saved, and OpenPipeWireRemote.
PortalResult<PortalGrant> start_and_open(const PortalLink& link, std::string_view interface,
                                         const std::string& session) {
  const bool remote_desktop = interface == kRemoteDesktopInterface;
  const auto token = portal_random_token();
  auto results = request(link, interface, "Start",
                         g_variant_new("(os@a{sv})", session.c_str(), "", portal_start_options(token)), token);
  if (!results) return Unexpected(results.error());
  // From here on the session is started: a failure closes it, or the sharing and the input grant would stay on.
  auto grant = open_remote(link, session, remote_desktop, results->get());
  if (!grant) close_after_failure(link, session);
  return grant;
}

PortalResult<PortalGrant> open_remote(const PortalLink& link, const std::string& session, bool remote_desktop,
                                      GVariant* results) {
  auto start = start_results(results, remote_desktop);
  if (!start) return Unexpected(start.error());
  if (start->restore_token) portal_token_write(link.data_dir, *start->restore_token);

  auto remote =
      call(link, std::string(kPortalObject), kScreenCastInterface, "OpenPipeWireRemote",
           g_variant_new("(o@a{sv})", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
           G_VARIANT_TYPE("(h)"), kReplyLimitMs);
  if (!remote) return Unexpected(remote.error());
  gint32 index = -1;
  g_variant_get((*remote)->reply.get(), "(h)", &index);
  GError* e = nullptr;
  const int fd = (*remote)->fds ? g_unix_fd_list_get((*remote)->fds, index, &e) : -1;
  ErrorPtr error(e);
  if (fd < 0) {
    return Unexpected(portal_error(PortalErrorKind::malformed,
                                   fmt::format("OpenPipeWireRemote: {}", error ? error->message : "brak deskryptora")));
  }
  PortalGrant grant;
  grant.streams = std::move(start->streams);
  grant.remote_desktop = remote_desktop;
  grant.input = remote_desktop && (!start->devices || (*start->devices & (kPortalKeyboard | kPortalPointer)) != 0);
  grant.session = session;
  grant.pipewire_fd = util::UniqueFd(fd);
  return grant;
}

PortalResult<void> need_bus(const PortalLink& link) {
  if (link.bus == nullptr || g_dbus_connection_is_closed(link.bus)) {
    return Unexpected(portal_error(PortalErrorKind::dbus, "D-Bus: brak polaczenia z magistrala sesji"));
  }
  return {};
}

}  // namespace

std::string portal_token_from_bytes(std::span<const std::uint8_t, 10> bytes) {
  std::string token(kPortalTokenPrefix);
  for (auto b : bytes) token.push_back(kTokenAlphabet[b % kTokenAlphabet.size()]);
  return token;
}

std::string portal_random_token() {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return portal_token_from_bytes(bytes);
}

std::string portal_sender_element(std::string_view unique_name) {
  while (!unique_name.empty() && unique_name.front() == ':') unique_name.remove_prefix(1);
  std::string out(unique_name);
  for (auto& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  return fmt::format("{}/request/{}/{}", kPortalObject, portal_sender_element(unique_name), token);
}

std::string portal_session_path(std::string_view unique_name, std::string_view token) {
  return fmt::format("{}/session/{}/{}", kPortalObject, portal_sender_element(unique_name), token);
}

GVariant* portal_create_session_options(const std::string& request_token, const std::string& session_token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
  g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  return g_variant_builder_end(&b);
}

GVariant* portal_select_devices_options(const std::string& request_token, const std::optional<std::string>& restore) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
  g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kPortalKeyboard | kPortalPointer));
  if (restore) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
  g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(2));
  return g_variant_builder_end(&b);
}

GVariant* select_sources_options(const std::string& request_token, const std::optional<std::string>& restore,
                                 bool persist) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
  g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(1));
  g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(2));
  if (persist) {
    if (restore) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
    g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(2));
  }
  return g_variant_builder_end(&b);
}

GVariant* portal_start_options(const std::string& request_token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
  return g_variant_builder_end(&b);
}

PortalResult<std::vector<PortalStream>> portal_streams(GVariant* streams) {
  std::vector<PortalStream> out;
  GVariantIter iter;
  guint32 node = 0;
  GVariant* props = nullptr;
  g_variant_iter_init(&iter, streams);
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
    VariantPtr p(props);
    PortalStream s;
    s.node_id = node;
    s.position = static_cast<std::uint32_t>(out.size());
    s.width = 1920;
    s.height = 1080;
    auto size = lookup(p.get(), "size", G_VARIANT_TYPE("(ii)"));
    if (!size) return Unexpected(size.error());
    if (*size) {
      gint32 w = 0, h = 0;
      g_variant_get(size->get(), "(ii)", &w, &h);
      s.width = static_cast<std::uint32_t>(std::max(w, 0));
      s.height = static_cast<std::uint32_t>(std::max(h, 0));
    }
    auto position = lookup(p.get(), "position", G_VARIANT_TYPE("(ii)"));
    if (!position) return Unexpected(position.error());
    if (*position) g_variant_get(position->get(), "(ii)", &s.x, &s.y);
    out.push_back(s);
  }
  return out;
}

PortalResult<void> portal_check_session_handle(GVariant* results, const std::string& expected) {
  VariantPtr handle;
  for (const auto* type : {G_VARIANT_TYPE_STRING, G_VARIANT_TYPE_OBJECT_PATH}) {
    auto h = lookup(results, "session_handle", type);
    if (h && *h) handle = std::move(*h);
  }
  std::string got = handle ? g_variant_get_string(handle.get(), nullptr) : "";
  if (got != expected) {
    return Unexpected(
        portal_error(PortalErrorKind::malformed, fmt::format("session_handle \"{}\" zamiast \"{}\"", got, expected)));
  }
  return {};
}

PortalResult<PortalGrant> portal_remote_desktop_flow(const PortalLink& link,
                                                     const std::optional<std::string>& restore) {
  if (auto ok = need_bus(link); !ok) return Unexpected(ok.error());
  if (auto ok = check_version(link, kRemoteDesktopInterface); !ok) return Unexpected(ok.error());
  auto session = create_session(link, kRemoteDesktopInterface);
  if (!session) return Unexpected(session.error());
  auto token = portal_random_token();
  auto selected =
      request(link, kRemoteDesktopInterface, "SelectDevices",
              g_variant_new("(o@a{sv})", session->c_str(), portal_select_devices_options(token, restore)), token);
  if (!selected) return Unexpected(selected.error());
  token = portal_random_token();
  selected =
      request(link, kScreenCastInterface, "SelectSources",
              g_variant_new("(o@a{sv})", session->c_str(), select_sources_options(token, std::nullopt, false)), token);
  if (!selected) return Unexpected(selected.error());
  return start_and_open(link, kRemoteDesktopInterface, *session);
}

PortalResult<PortalGrant> portal_screencast_flow(const PortalLink& link, const std::optional<std::string>& restore) {
  if (auto ok = need_bus(link); !ok) return Unexpected(ok.error());
  auto session = create_session(link, kScreenCastInterface);
  if (!session) return Unexpected(session.error());
  const auto token = portal_random_token();
  auto selected =
      request(link, kScreenCastInterface, "SelectSources",
              g_variant_new("(o@a{sv})", session->c_str(), select_sources_options(token, restore, true)), token);
  if (!selected) return Unexpected(selected.error());
  return start_and_open(link, kScreenCastInterface, *session);
}

PortalResult<void> portal_send_input(const PortalLink& link, const std::string& session, const PortalCommand& command,
                                     std::chrono::milliseconds limit) {
  const int limit_ms = static_cast<int>(std::min<std::int64_t>(limit.count(), INT_MAX));
  auto no_options = [] { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); };
  auto notify = [&](const char* member, GVariant* args) -> PortalResult<void> {
    auto r =
        call(link, std::string(kPortalObject), kRemoteDesktopInterface, member, args, G_VARIANT_TYPE_UNIT, limit_ms);
    if (!r) return Unexpected(r.error());
    return {};
  };
  const char* s = session.c_str();
  if (const auto* m = std::get_if<portal_cmd::PointerMotion>(&command)) {
    return notify("NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", s, no_options(), m->stream, m->x, m->y));
  }
  if (const auto* b = std::get_if<portal_cmd::PointerButton>(&command)) {
    return notify("NotifyPointerButton",
                  g_variant_new("(o@a{sv}iu)", s, no_options(), static_cast<gint32>(b->button), b->pressed ? 1u : 0u));
  }
  if (const auto* a = std::get_if<portal_cmd::PointerAxis>(&command)) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "finish", g_variant_new_boolean(FALSE));
    return notify("NotifyPointerAxis", g_variant_new("(o@a{sv}dd)", s, g_variant_builder_end(&options), a->dx, a->dy));
  }
  if (const auto* k = std::get_if<portal_cmd::KeyboardKey>(&command)) {
    return notify("NotifyKeyboardKeycode",
                  g_variant_new("(o@a{sv}iu)", s, no_options(), static_cast<gint32>(k->key), k->pressed ? 1u : 0u));
  }
  const auto sym = static_cast<gint32>(std::get<portal_cmd::KeyboardKeysym>(command).keysym);
  if (auto r = notify("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", s, no_options(), sym, 1u)); !r) return r;
  return notify("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", s, no_options(), sym, 0u));
}

PortalResult<void> portal_close_session(const PortalLink& link, const std::string& session,
                                        std::chrono::milliseconds limit) {
  if (auto ok = need_bus(link); !ok) return Unexpected(ok.error());
  auto r = call(link, session, kPortalSessionInterface, "Close", g_variant_new("()"), G_VARIANT_TYPE_UNIT,
                static_cast<int>(std::min<std::int64_t>(limit.count(), INT_MAX)));
  if (!r) return Unexpected(r.error());
  return {};
}

}  // namespace pontra::capture
