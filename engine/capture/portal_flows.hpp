#pragma once

// The desktop portal's screen-cast conversations over GDBus: the request mechanism (a token per request, the
// Response match on the request object added before the call), the RemoteDesktop flow with its screen cast, the
// view-only ScreenCast flow, the Notify* input calls and the session's Close. Every call here blocks the calling
// thread, dispatching the GMainContext given in PortalLink while it waits; the portal thread is that caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/portal_input.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace pontra::capture {

inline constexpr std::string_view kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kPortalObject = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr std::string_view kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
inline constexpr std::string_view kPortalSessionInterface = "org.freedesktop.portal.Session";
inline constexpr std::string_view kPortalTokenPrefix = "pontr_";

// Device types asked of RemoteDesktop: keyboard and pointer.
inline constexpr std::uint32_t kPortalKeyboard = 1;
inline constexpr std::uint32_t kPortalPointer = 2;

enum class PortalErrorKind {
  cancelled,    // Response 1: the user refused
  ended,        // Response 2 (or any code the standard does not name)
  no_response,  // the Response never came
  not_found,    // the portal has no such interface
  portal,       // one of the portal's own error replies
  dbus,         // any other D-Bus error, or no bus
  malformed,    // a reply or result that does not decode
};

struct PortalError {
  PortalErrorKind kind = PortalErrorKind::dbus;
  std::string text;
  bool operator==(const PortalError&) const = default;
};

template <class T>
using PortalResult = Result<T, PortalError>;

// What a granted flow hands on.
struct PortalGrant {
  std::vector<PortalStream> streams;
  bool remote_desktop = false;  // the session came from RemoteDesktop
  bool input = false;           // and the user granted a keyboard or a pointer with it
  std::string session;          // the started session's object path
  util::UniqueFd pipewire_fd;
};

// The connection and the context its replies and signals are dispatched on.
struct PortalLink {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  std::optional<std::filesystem::path> data_dir;  // where the restore token is kept
};

// A request or session token: the prefix and 10 characters of A-Z, a-z, 0-9, each one random byte modulo 62.
std::string portal_token_from_bytes(std::span<const std::uint8_t, 10> bytes);
std::string portal_random_token();
// The unique name as an object path element (":1.42" gives "1_42").
std::string portal_sender_element(std::string_view unique_name);
std::string portal_request_path(std::string_view unique_name, std::string_view token);
std::string portal_session_path(std::string_view unique_name, std::string_view token);

// Option dictionaries, keys in the order they are sent (floating GVariant references).
GVariant* portal_create_session_options(const std::string& request_token, const std::string& session_token);
GVariant* portal_select_devices_options(const std::string& request_token, const std::optional<std::string>& restore);
GVariant* select_sources_options(const std::string& request_token, const std::optional<std::string>& restore,
                                 bool persist);
GVariant* portal_start_options(const std::string& request_token);

// The streams of Start's "streams" (a(ua{sv})), in order: "size" and "position" (ii) or 1920 × 1080 at 0, 0.
PortalResult<std::vector<PortalStream>> portal_streams(GVariant* streams);

// The session's "session_handle" result checked against the path its token names.
PortalResult<void> portal_check_session_handle(GVariant* results, const std::string& expected);

// Both flows write a restore token the portal hands out before anything else can fail.
PortalResult<PortalGrant> portal_remote_desktop_flow(const PortalLink& link, const std::optional<std::string>& restore);
PortalResult<PortalGrant> portal_screencast_flow(const PortalLink& link, const std::optional<std::string>& restore);

// One input command as its Notify* call(s) on the RemoteDesktop session, each within `limit`; a keysym is a press
// and, once that succeeded, a release.
PortalResult<void> portal_send_input(const PortalLink& link, const std::string& session, const PortalCommand& command,
                                     std::chrono::milliseconds limit);

// Close on a session object, within `limit`.
PortalResult<void> portal_close_session(const PortalLink& link, const std::string& session,
                                        std::chrono::milliseconds limit);

}  // namespace pontra::capture
