#include "shell/app/process_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#ifndef PONTRA_BINARY
#error "PONTRA_BINARY must name the program under test"
#endif

namespace pontra::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

xcb_connection_t* xconn(void* c) { return static_cast<xcb_connection_t*>(c); }

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

std::string text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::string out;
  if (r) out.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
  std::free(r);
  return out;
}

// Reads the daemon's address line from `fd` within the limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

}  // namespace

Child::~Child() {
  if (!status_ && running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (!status_) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (SteadyClock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

bool Child::running() {
  if (status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return r == 0;
}

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

AppWorld::AppWorld(unsigned screen_width, unsigned screen_height, std::filesystem::path bus_socket) {
  home_ = dir_ / "home";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);

  auto xvfb = Xvfb::start(screen_width, screen_height);
  if (!xvfb) ADD_FAILURE() << xvfb.error().message;
  if (xvfb) xvfb_ = std::move(*xvfb);

  // A bus of its own, so that tests running side by side do not hand over to each other's instance.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    if (!bus_socket.empty()) {
      std::filesystem::create_directories(bus_socket.parent_path());
      ::chmod(bus_socket.parent_path().c_str(), 0700);
      args.push_back("--address=unix:path=" + bus_socket.string());
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&bus_pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) bus_pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (bus_pid_ > 0) bus_address_ = read_line(out[0], std::chrono::seconds(10));
    ::close(out[0]);
  }
  if (bus_address_.empty()) ADD_FAILURE() << "no private session bus";

  if (xvfb_) {
    conn_ = xcb_connect(xvfb_->display().c_str(), nullptr);
    if (xcb_connection_has_error(xconn(conn_))) ADD_FAILURE() << "no connection to the test X server";
  }
}

AppWorld::~AppWorld() {
  if (conn_) xcb_disconnect(xconn(conn_));
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    int st = 0;
    ::waitpid(bus_pid_, &st, 0);
  }
}

std::filesystem::path AppWorld::data_dir() const { return home_ / ".local" / "share" / "example.dunmar.remote"; }

std::filesystem::path AppWorld::app_log() const {
  return home_ / ".local" / "state" / "dunmar-remote" / "logs" / "krv.log";
}

std::string AppWorld::stderr_text() const {
  std::string all;
  for (int i = 1; i <= starts_; ++i) all += read_file(dir_ / ("stderr-" + std::to_string(i)));
  return all;
}

std::unique_ptr<Child> AppWorld::start(const std::vector<std::string>& args,
                                       const std::vector<std::pair<std::string, std::string>>& extra_env,
                                       const std::vector<std::string>& unset) {
  ++starts_;
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home_.string(),
      "DISPLAY=" + (xvfb_ ? xvfb_->display() : std::string(":99")),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      // Software rendering and no web-engine sandbox: the tests run as root in a private X server.
      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "ASAN_OPTIONS=detect_leaks=0",
  };
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  for (const auto& [k, v] : extra_env) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(k + "="); });
    env.push_back(k + "=" + v);
  }
  for (const auto& k : unset) std::erase_if(env, [&](const std::string& e) { return e.starts_with(k + "="); });

  std::vector<std::string> argv = {PONTRA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const std::string out = (dir_ / ("stdout-" + std::to_string(starts_))).string();
  const std::string err = (dir_ / ("stderr-" + std::to_string(starts_))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Nothing else of the test goes along: a listening socket of an in-process server would otherwise live on in
  // the program and its helpers and keep the server's port after the server has stopped.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return nullptr;
  }
  return std::make_unique<Child>(pid);
}

std::vector<X11Window> AppWorld::app_windows() {
  std::vector<X11Window> out;
  xcb_connection_t* c = xconn(conn_);
  if (!c) return out;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    const xcb_window_t w = children[i];
    if (text_property(c, w, net_wm_name) != "Pontra" && text_property(c, w, XCB_ATOM_WM_NAME) != "Pontra") continue;
    X11Window win;
    win.id = w;
    if (auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr)) {
      win.mapped = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
    }
    if (auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr)) {
      win.x = geo->x;
      win.y = geo->y;
      win.width = geo->width;
      win.height = geo->height;
      std::free(geo);
    }
    out.push_back(win);
  }
  std::free(tree);
  return out;
}

void AppWorld::close_window(std::uint32_t id) {
  xcb_connection_t* c = xconn(conn_);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = id;
  ev.type = intern(c, "WM_PROTOCOLS");
  ev.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace pontra::test
