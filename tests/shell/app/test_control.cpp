#include "shell/app/test_control.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/util/json.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell.hpp"
#include "support/open_chooser.hpp"
#include "support/scripted_dialogs.hpp"

namespace pontra::test {
namespace {

using Done = std::function<void(json::Value)>;
constexpr std::size_t kMaxRequest = 1 << 20;

json::Value failure(std::string text) {
  json::Value out = json::Value::object();
  out.add("ok", false);
  out.add("error", std::move(text));
  return out;
}

json::Value success() {
  json::Value out = json::Value::object();
  out.add("ok", true);
  return out;
}

std::string text_of(const json::Value& request, std::string_view key) {
  const json::Value* v = request.find(key);
  const auto s = v ? v->as_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

void list_windows(ui::Shell& shell, const Done& done) {
  json::Value out = success();
  json::Value& list = out.add("windows", json::Value::array());
  for (const std::string& label : shell.window_labels()) {
    json::Value w = json::Value::object();
    w.add("label", label);
    w.add("title", shell.title(label).value_or(""));
    w.add("visible", shell.is_visible(label).value_or(false));
    const auto at = shell.inner_position(label).value_or(ui::PhysicalPoint{});
    const auto size = shell.inner_size(label).value_or(ui::PhysicalSize{});
    w.add("x", at.x);
    w.add("y", at.y);
    w.add("width", size.width);
    w.add("height", size.height);
    list.push(std::move(w));
  }
  done(std::move(out));
}

void run_script(ui::Shell& shell, const std::string& label, const std::string& script, Done done) {
  WebKitWebView* view = shell.web_view(label);
  if (!view) return done(failure("no such window"));
  auto* keep = new Done(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*finish)(failure(error ? error->message : "no value"));
          g_clear_error(&error);
          return;
        }
        g_autofree char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        g_object_unref(value);
        json::Value out = success();
        if (text) {
          auto parsed = json::parse(text);
          if (!parsed) return (*finish)(failure("the result is no JSON: " + parsed.error().message));
          out.add("value", std::move(*parsed));
        } else {
          out.add("value", nullptr);
        }
        (*finish)(std::move(out));
      },
      keep);
}

void snapshot(ui::Shell& shell, const std::string& label, std::string path, Done done) {
  WebKitWebView* view = shell.web_view(label);
  if (!view) return done(failure("no such window"));
  if (path.empty()) return done(failure("no path"));
  struct Job {
    std::string path;
    Done done;
  };
  auto* job = new Job{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          j->done(failure(error ? error->message : "no snapshot"));
          g_clear_error(&error);
          return;
        }
        const cairo_status_t written = cairo_surface_write_to_png(surface, j->path.c_str());
        json::Value out = success();
        out.add("width", cairo_image_surface_get_width(surface));
        out.add("height", cairo_image_surface_get_height(surface));
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) return j->done(failure(cairo_status_to_string(written)));
        j->done(std::move(out));
      },
      job);
}

// Draws the web view twice more and answers once both drawings reached the window, so the X server shows the
// page as it is now: a window drawn last before a change shows the old page until it is drawn again.
void redraw(ui::Shell& shell, const std::string& label, Done done) {
  WebKitWebView* view = shell.web_view(label);
  if (!view) return done(failure("no such window"));
  struct Job {
    ui::Shell* shell;
    std::string label;
    Done done;
    int left = 2;
    std::uint64_t before = 0;
    int ticks = 0;
  };
  auto* job = new Job{&shell, label, std::move(done)};
  job->before = shell.paints(label).value_or(0);
  gtk_widget_queue_draw(GTK_WIDGET(view));
  g_timeout_add(10, [](gpointer data) -> gboolean {
    auto* j = static_cast<Job*>(data);
    WebKitWebView* v = j->shell->web_view(j->label);
    if (!v || ++j->ticks > 1000) {
      j->done(failure(v ? "the window was not drawn" : "no such window"));
      delete j;
      return G_SOURCE_REMOVE;
    }
    const std::uint64_t now = j->shell->paints(j->label).value_or(0);
    if (now <= j->before) return G_SOURCE_CONTINUE;
    if (--j->left == 0) {
      j->done(success());
      delete j;
      return G_SOURCE_REMOVE;
    }
    j->before = now;
    gtk_widget_queue_draw(GTK_WIDGET(v));
    return G_SOURCE_CONTINUE;
  }, job);
}

// Answers the open file chooser as a person would: the path typed into its name field and Enter pressed, or the
// window closed.
void answer_chooser(const json::Value& request, const Done& done) {
  json::Value out = success();
  GtkWindow* chooser = open_chooser();
  out.add("open", chooser != nullptr);
  if (!chooser) return done(std::move(out));
  g_autofree char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  out.add("name", name ? name : "");
  if (const json::Value* cancel = request.find("cancel"); cancel && cancel->as_bool().value_or(false)) {
    gtk_window_close(chooser);
  } else if (const std::string path = text_of(request, "path"); !path.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), path.c_str());
    gtk_window_activate_default(chooser);
  }
  done(std::move(out));
}

// On the main thread.
void handle(ui::Shell& shell, const json::Value& request, Done done) {
  const std::string op = text_of(request, "op");
  if (op == "windows") return list_windows(shell, done);
  if (op == "eval") return run_script(shell, text_of(request, "window"), text_of(request, "script"), std::move(done));
  if (op == "snapshot") return snapshot(shell, text_of(request, "window"), text_of(request, "path"), std::move(done));
  // From then on every save dialog answers with this path, as a person choosing it would.
  if (op == "save_to") {
    ScriptedDialogs::install(std::filesystem::path(text_of(request, "path")));
    return done(success());
  }
  if (op == "chooser") return answer_chooser(request, done);
  if (op == "redraw") return redraw(shell, text_of(request, "window"), std::move(done));
  done(failure("unknown op"));
}

json::Value answer(ui::Shell& shell, const std::string& line) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) return failure("a request is one JSON object");
  std::chrono::milliseconds limit{60'000};
  if (const json::Value* l = request->find("limit_ms"); l && l->as_u64())
    limit = std::chrono::milliseconds(*l->as_u64());
  auto promise = std::make_shared<std::promise<json::Value>>();
  std::future<json::Value> reply = promise->get_future();
  ui::post_to_main([&shell, request = std::move(*request), promise]() mutable {
    handle(shell, request, [promise](json::Value v) { promise->set_value(std::move(v)); });
  });
  if (reply.wait_for(limit) != std::future_status::ready) return failure("no answer in time");
  return reply.get();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void serve_connection(ui::Shell& shell, int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!write_all(fd, json::write(answer(shell, line)) + "\n")) {
        ::close(fd);
        return;
      }
    }
    if (pending.size() > kMaxRequest) break;
  }
  ::close(fd);
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace

Result<void> start_test_control(ui::Shell& shell, const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return fail("the control socket needs a folder of its own");
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot make the control folder");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("the control folder must be the user's own and 0700");
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("something other than a socket is in the control socket's place");
    ::unlink(path.c_str());
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return fail("the control socket's path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot make the control socket");
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return fail(std::string("cannot listen on the control socket: ") + std::strerror(errno));
  }
  std::thread([&shell, fd] {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!same_user(conn)) {
        ::close(conn);
        continue;
      }
      std::thread(serve_connection, std::ref(shell), conn).detach();
    }
  }).detach();
  return {};
}

}  // namespace pontra::test
