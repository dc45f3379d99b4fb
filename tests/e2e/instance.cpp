#include "e2e/instance.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/x11_event_window.hpp"

#ifndef PONTRA_SCREENS_DIR
#error "PONTRA_SCREENS_DIR must name the folder of the screens"
#endif

namespace pontra::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

json::Value failed(std::string text) {
  json::Value v = json::Value::object();
  v.add("ok", false);
  v.add("error", std::move(text));
  return v;
}

bool is_ok(const json::Value& v) {
  const json::Value* ok = v.find("ok");
  return ok && ok->as_bool().value_or(false);
}

}  // namespace

config::Config e2e_settings(std::string name, char key_digit, std::string signal_url) {
  config::Config c;
  c.device_key = std::string(64, key_digit);
  c.name = std::move(name);
  c.signal_url = std::move(signal_url);
  c.openh264 = true;  // the distribution's library serves, as for a user; nothing is downloaded
  c.autostart = false;
  c.session_frame = false;
  c.keep_awake = false;
  c.clip_sync = false;
  c.scam_warning_seen = true;
  return c;
}

Instance::Instance(unsigned width, unsigned height, const config::Config& settings,
                   const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env)
    : world_(width, height), control_(world_.home() / "control" / "sock") {
  std::filesystem::create_directories(world_.data_dir());
  std::ofstream(world_.data_dir() / "config.json", std::ios::binary) << config::config_to_pretty_json(settings);
  std::vector<std::string> all = {"--test-control", control_.string(), "--test-stun", stun_.url()};
  all.insert(all.end(), args.begin(), args.end());
  args_ = all;
  env_ = env;
  child_ = world_.start(all, env);
}

void Instance::restart() {
  // A control socket left by a killed program would be found before the new one listens.
  std::error_code ec;
  std::filesystem::remove(control_, ec);
  child_ = world_.start(args_, env_);
}

Instance::~Instance() {
  if (child_ && child_->running()) {
    child_->signal(SIGTERM);
    child_->wait_exit(std::chrono::seconds(15));
  }
}

json::Value Instance::call(const json::Value& request, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  int fd = -1;
  while ((fd = connect_unix(control_)) < 0) {
    if (SteadyClock::now() >= deadline || !running()) return failed("no control socket");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  json::Value req = request;
  req.add("limit_ms", static_cast<std::uint64_t>(limit.count()));
  const std::string line = json::write(req) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return failed("cannot send");
  }
  std::string answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd p{fd, POLLIN, 0};
    // The program answers a request that timed out itself; a little more than its limit is waited here.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0) + 2000)) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  const auto nl = answer.find('\n');
  if (nl == std::string::npos) return failed("no answer");
  auto parsed = json::parse(std::string_view(answer).substr(0, nl));
  return parsed ? *parsed : failed("bad answer");
}

std::optional<json::Value> Instance::eval(const std::string& label, const std::string& script) {
  json::Value req = json::Value::object();
  req.add("op", "eval");
  req.add("window", label);
  req.add("script", script);
  json::Value answer = call(req);
  if (!is_ok(answer)) return std::nullopt;
  const json::Value* v = answer.find("value");
  return v ? *v : json::Value();
}

bool Instance::wait_true(const std::string& label, const std::string& script, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto v = eval(label, script);
        return v && v->as_bool().value_or(false);
      },
      limit);
}

std::vector<AppWindowInfo> Instance::windows() {
  json::Value req = json::Value::object();
  req.add("op", "windows");
  const json::Value answer = call(req);
  std::vector<AppWindowInfo> out;
  const json::Value* list = answer.find("windows");
  if (!list || !list->if_array()) return out;
  const auto number = [](const json::Value& w, std::string_view key) {
    const json::Value* v = w.find(key);
    return v ? static_cast<int>(v->as_i64().value_or(0)) : 0;
  };
  for (const json::Value& w : *list->if_array()) {
    AppWindowInfo info;
    if (const json::Value* l = w.find("label"); l && l->if_string()) info.label = *l->if_string();
    if (const json::Value* v = w.find("visible")) info.visible = v->as_bool().value_or(false);
    info.x = number(w, "x");
    info.y = number(w, "y");
    info.width = number(w, "width");
    info.height = number(w, "height");
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::string> Instance::wait_window(const std::string& prefix, const std::vector<std::string>& seen,
                                                 std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  eventually(
      [&] {
        for (const AppWindowInfo& w : windows()) {
          if (!w.label.starts_with(prefix) || std::find(seen.begin(), seen.end(), w.label) != seen.end()) continue;
          found = w.label;
          return true;
        }
        return false;
      },
      limit);
  return found;
}

std::optional<std::filesystem::path> Instance::snapshot(const std::string& label, const std::string& name) {
  const std::filesystem::path dir = PONTRA_SCREENS_DIR;
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / (name + ".png");
  json::Value req = json::Value::object();
  req.add("op", "snapshot");
  req.add("window", label);
  req.add("path", path.string());
  const json::Value answer = call(req);
  if (!is_ok(answer)) {
    ADD_FAILURE() << "snapshot " << name << ": " << json::write(answer);
    return std::nullopt;
  }
  return path;
}

std::optional<std::filesystem::path> Instance::screen(const std::string& label, const std::string& name) {
  // The page's next two animation frames composed, then the window drawn twice.
  if (!wait_true(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")) {
    ADD_FAILURE() << "the page of " << label << " did not draw";
    return std::nullopt;
  }
  json::Value req = json::Value::object();
  req.add("op", "redraw");
  req.add("window", label);
  if (const json::Value drawn = call(req); !is_ok(drawn)) {
    ADD_FAILURE() << "redraw " << label << ": " << json::write(drawn);
    return std::nullopt;
  }
  const std::filesystem::path dir = PONTRA_SCREENS_DIR;
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / (name + ".png");
  xcb_connection_t* c = xcb_connect(world_.display().c_str(), nullptr);
  std::optional<std::filesystem::path> out;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u),
        nullptr);
    if (image != nullptr && image->depth >= 24 &&
        xcb_get_image_data_length(image) >= static_cast<int>(static_cast<std::size_t>(w) * h * 4)) {
      cairo_surface_t* png =
          cairo_image_surface_create_for_data(xcb_get_image_data(image), CAIRO_FORMAT_RGB24, w, h, w * 4);
      if (cairo_surface_write_to_png(png, path.c_str()) == CAIRO_STATUS_SUCCESS) out = path;
      cairo_surface_destroy(png);
    }
    std::free(image);
  }
  xcb_disconnect(c);
  if (!out) ADD_FAILURE() << "the screen of " << world_.display() << " could not be read";
  return out;
}

std::string Instance::diagnostics() const {
  std::string log = read_file(world_.app_log());
  if (log.size() > 6000) log = log.substr(log.size() - 6000);
  return "\n--- standard error:\n" + world_.stderr_text() + "\n--- log (end):\n" + log;
}

std::optional<Rgb> png_pixel(const std::filesystem::path& png, int x, int y) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  std::optional<Rgb> out;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 && x < cairo_image_surface_get_width(s) &&
      y < cairo_image_surface_get_height(s)) {
    cairo_surface_flush(s);
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    std::uint32_t p = 0;
    std::memcpy(&p, row + 4 * x, 4);
    out = Rgb{static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)};
  }
  cairo_surface_destroy(s);
  return out;
}

std::optional<std::uint16_t> png_counter(const std::filesystem::path& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  std::optional<std::uint16_t> out;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint32_t p = 0;
        std::memcpy(&p, data + y * stride + 4 * x, 4);
        luma[static_cast<std::size_t>(y) * w + x] =
            static_cast<std::uint8_t>(((p >> 16 & 255) + (p >> 8 & 255) + (p & 255)) / 3);
      }
    }
    out = read_counter(luma.data(), w, w, h);
  }
  cairo_surface_destroy(s);
  return out;
}

}  // namespace pontra::test
