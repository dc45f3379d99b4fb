#pragma once

// What the command-line mode asks of the system: standard input, the parent processes, the per-user data
// directory, the switch to another account, the running-session marker and the reload request.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pontra::cli {

// One line of standard input without the line feeds and carriage returns at its end; none when the read fails
// or the input is exhausted before anything was read. At most 64 KiB are read.
std::optional<std::string> read_stdin_line();
// The same over any descriptor.
std::optional<std::string> read_line_from(int fd);

// Whether a file name is one of the application's executables: the last component after "/" or "\",
// ASCII-lower-cased, ".exe" removed, is "dunmar-remote", "krv_service" or "pontra".
bool is_app_executable_name(std::string_view exe_path);

// True when the application's executable runs any ancestor of `pid` (its parent, the parent's parent, ... up to
// the first process): a shell or script between the application and this process must not hide it. `proc` is
// the process file system's mount point.
bool ancestor_is_app(pid_t pid, const std::filesystem::path& proc = "/proc");
// `ancestor_is_app` for this process.
bool parent_is_app();

// The application's data directory, found as the desktop start finds it (`config::resolve_data_dir`); none
// without a known home.
std::optional<std::filesystem::path> cli_data_dir();

// As root: switches groups, group ID and user ID to the account `login` for good, then points HOME, USER and
// LOGNAME at it and removes XDG_DATA_HOME. Answers the message for standard error on failure.
std::optional<std::string> cli_user_home(const std::string& login);

// Points the environment at the desktop session of the account `uid`, so that a child started now (the reload
// request) reaches the program running there: XDG_RUNTIME_DIR := <runtime_root>/<uid> when that folder exists,
// DBUS_SESSION_BUS_ADDRESS := "unix:path=<runtime_root>/<uid>/bus" (escaped as addresses are) when that socket
// exists; each is removed
// otherwise, so that nothing of the caller's own session is left to be reached instead.
void join_user_session(uid_t uid, const std::filesystem::path& runtime_root = "/run/user");
// The address form of a value: bytes other than ASCII letters, digits and "-_/.\\*" as "%" and two hex digits.
std::string dbus_escaped(std::string_view value);

// Sets HOME to the password database's home of the real user when it is not already that.
void home_from_passwd();

// The marker a running remote session leaves in the data directory.
bool session_active_exists(const std::filesystem::path& data_dir);

// This process's own executable, read now: it may not be readable under the same name later.
std::optional<std::filesystem::path> own_executable();

// Starts `exe` with "--background" and "--reload-config" and the inherited standard streams, without waiting;
// failures are ignored.
void spawn_reload(const std::filesystem::path& exe);

}  // namespace pontra::cli
