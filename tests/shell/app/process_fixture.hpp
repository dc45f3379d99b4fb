#pragma once

// The real `pontra` binary as a child process, each in a world of its own: a private X server, a private
// session bus, and temporary HOME and XDG folders. Every wait has a time limit; a child still running when its
// test ends is killed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace pontra::test {

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child has ended by itself within `limit`; -1 for a child killed by a signal; none
  // while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void signal(int sig);

 private:
  pid_t pid_;
  std::optional<int> status_;
};

struct X11Window {
  std::uint32_t id = 0;
  bool mapped = false;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

class AppWorld {
 public:
  // A private bus, a private X server of that size, and fresh folders. With `bus_socket` the bus listens on that
  // path (its folder is made), as a login session's bus does in the account's runtime folder.
  AppWorld(unsigned screen_width = 1280, unsigned screen_height = 1024, std::filesystem::path bus_socket = {});
  ~AppWorld();

  // Starts the program with these arguments (the program path comes first by itself), extra variables and without
  // the variables `unset` names; its standard output and error go to files in the world's folder.
  std::unique_ptr<Child> start(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                               const std::vector<std::string>& unset = {});

  const std::filesystem::path& home() const { return home_; }
  // The private X server's display name, e.g. ":7".
  std::string display() const { return xvfb_ ? xvfb_->display() : std::string(); }
  // The private X server's monitors replaced, as when a display is plugged in or its resolution changes.
  Result<void> set_monitors(const std::vector<XMonitor>& monitors) {
    return xvfb_ ? xvfb_->set_monitors(monitors) : fail("no X server");
  }
  std::filesystem::path data_dir() const;
  std::filesystem::path update_log() const { return data_dir() / "logs" / "update.log"; }
  std::filesystem::path app_log() const;
  std::string stderr_text() const;

  // The top-level windows titled "Pontra".
  std::vector<X11Window> app_windows();
  // Asks the window to close, as a window manager's close button does.
  void close_window(std::uint32_t id);

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::unique_ptr<Xvfb> xvfb_;
  pid_t bus_pid_ = -1;
  std::string bus_address_;
  void* conn_ = nullptr;  // xcb_connection_t
  int starts_ = 0;
};

std::string read_file(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);

// Checks `done` every 50 ms until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace pontra::test
