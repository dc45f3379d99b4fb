#include "shell/app/entry.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "appconfig/app_context.hpp"
#include "appconfig/page_table.hpp"
#include "engine/log/log.hpp"
#include "engine/log/logfile.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/app/run_events.hpp"
#include "shell/app/second_instance.hpp"
#include "shell/cli/cli.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/core/app.hpp"
#include "shell/core/panic.hpp"
#include "shell/core/process_control.hpp"
#include "shell/core/setup.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell.hpp"
#include "shell/updater/task.hpp"

extern char** environ;

namespace pontra::app {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
// A second start waits this long for the running instance to take its arguments.
constexpr auto kHandOverLimit = std::chrono::seconds(30);
// How long the exit waits for the tasks of the asynchronous commands to end.
constexpr auto kRuntimeStopLimit = std::chrono::seconds(5);

struct ContextJob {
  std::optional<appconfig::AppContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    auto built = appconfig::build_app_context(appconfig::embedded_pages());
    if (built) {
      job->context.emplace(std::move(*built));
    } else {
      job->failure = built.error().message;
    }
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  if (!job->failure.empty()) {
    run_panic_hook(PanicInfo{job->failure, std::nullopt});
    static constexpr char kLine[] = "the generated application configuration panicked while it was being built\n";
    std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
    end_process(kPanicExitCode);
  }
  return nullptr;
}

// The record holds thousands of entries and takes more stack to build than the main thread offers.
appconfig::AppContext build_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(started)));
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    panic(fmt::format("failed to join thread: {}", std::strerror(joined)));
  }
  return std::move(*job.context);
}

[[noreturn]] void fail_start(std::string_view why) { panic(fmt::format("nie udało się uruchomić Pontrej: {}", why)); }

// A reload request from the command line on a machine without a display: no instance runs (it would have taken
// the request over), so there is nothing to reload, and the caller's terminal must not get a failure for it.
[[noreturn]] void end_reload_without_display() {
  (void)log::logfile_init(log::log_dir());
  log::info("app", "przeladowanie ustawien: brak dzialajacej aplikacji i ekranu - nie ma czego przeladowac");
  end_process(0);
}

// Everything the builder collects before the shell exists, in the builder's order.
struct Builder {
  App* app = nullptr;
  std::vector<std::string> removed_test_vars;
  bool setup_done = false;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* cmdline) {
  std::vector<std::string> out;
  int argc = 0;
  g_auto(GStrv) argv = g_application_command_line_get_arguments(cmdline, &argc);
  for (int i = 0; i < argc; ++i) out.push_back(util::utf8_lossy(argv[i]));
  return out;
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto* b = static_cast<Builder*>(data);
  if (!g_application_command_line_get_is_remote(cmdline) && !b->setup_done) {
    b->setup_done = true;
    g_application_hold(gapp);  // the program lives until it is told to end, whatever its windows do
    if (auto ok = setup_app(*b->app, std::move(b->removed_test_vars)); !ok) {
      panic(fmt::format("Failed to setup app: {}", ok.error().message));
    }
    return 0;
  }
  const char* cwd = g_application_command_line_get_cwd(cmdline);
  on_second_instance(*b->app, arguments_of(cmdline), cwd ? cwd : "");
  return 0;
}

gboolean on_stop_signal(gpointer data) {
  // An external signal ends the program; the exit step still stops the host service in order.
  static_cast<App*>(data)->quit_loop(0);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void hand_over(GApplication* gapp, int argc, char** argv) {
  std::thread([] {
    std::this_thread::sleep_for(kHandOverLimit);
    static constexpr char kLine[] = "the running instance did not take the arguments in time\n";
    std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
    end_process(1);
  }).detach();
  end_process(g_application_run(gapp, argc, argv));
}

}  // namespace

const char* gdk_backend_for(const char* display, const char* wayland_display) noexcept {
  const bool x = display != nullptr && *display != '\0';
  const bool wayland = wayland_display != nullptr && *wayland_display != '\0';
  // The X backend where an X server is reachable (XWayland too): the X11 capture, window queries and input paths
  // need it. A Wayland session without XWayland can only be reached through its own backend.
  return !x && wayland ? "wayland" : "x11";
}

void prepare_environment(const std::filesystem::path& nvidia_marker) {
  if (std::getenv("GDK_BACKEND") == nullptr) {
    setenv("GDK_BACKEND", gdk_backend_for(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")), 0);
  }
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr) {
    struct stat st {};
    if (::stat(nvidia_marker.c_str(), &st) == 0) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
}

bool is_test_env_var(std::string_view name) noexcept {
  // The prefix is ASCII, so replacing invalid UTF-8 first cannot change the answer.
  static constexpr std::string_view kPrefix = "KRV_";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (util::ascii_upper(name[i]) != kPrefix[i]) return false;
  }
  return true;
}

std::vector<std::string> remove_test_env_vars() {
  std::vector<std::string> raw;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (is_test_env_var(name)) raw.emplace_back(name);
  }
  std::vector<std::string> names;
  for (const std::string& name : raw) {
    unsetenv(name.c_str());
    names.push_back(util::utf8_lossy(name));
  }
  return names;
}

std::optional<int> tool_runner_exit(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--tool-runner") continue;
    if (i + 1 >= args.size()) return 2;
    return tool_runner_main(args[i + 1]);
  }
  return std::nullopt;
}

void run(int argc, char** argv, EntryOptions entry) {
  // 1. The arguments, as text.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(util::utf8_lossy(argv[i]));

  // 2. Tool-runner mode.
  if (auto code = tool_runner_exit(args)) end_process(*code);

  // 3. Test variables; nothing configures this program through its environment.
  Builder builder;
  builder.removed_test_vars = remove_test_env_vars();

  // 4. Command-line mode.
  if (const cli::CliOutcome outcome = cli::parse_cli(args); outcome.handled) end_process(outcome.exit_code);

  // 5. Panic hook.
  install_panic_hook();

  // 7. The generated configuration.
  const appconfig::AppContext context = build_context_on_own_thread();

  // 6 and 8. The shell with its facilities, in the builder's order: the single-instance service first, so that a
  // second start hands over before anything else is set up.
  App app(std::move(args), context);
  app.host_wiring = commands::default_host_wiring(std::move(entry.anchors), std::move(entry.stun_servers),
                                                  std::move(entry.signal_choice));
  builder.app = &app;
  g_autoptr(GApplication) gapp = g_application_new(context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &builder);
  g_autoptr(GError) error = nullptr;
  if (!g_application_register(gapp, nullptr, &error)) fail_start(error->message);
  if (g_application_get_is_remote(gapp)) hand_over(gapp, argc, argv);

  if (!gtk_init_check(nullptr, nullptr)) {
    if (app.has_arg("--reload-config")) end_reload_without_display();
    fail_start("no display");
  }
  ui::ShellOptions options;
  options.context = &app.context();
  options.events.media_permission = [&app](std::string_view label, ui::MediaKind kind) {
    return on_media_permission(app, label, kind);
  };
  options.events.close_requested = [&app](std::string_view label) {
    return on_run_event(app, run_event::CloseRequested{std::string(label)}) == Verdict::prevent;
  };
  options.events.destroyed = [&app](std::string_view label) {
    on_run_event(app, run_event::WindowDestroyed{std::string(label)});
    ui::post_to_main([&app] {
      if (app.shell() && app.shell()->window_labels().empty()) app.request_exit(std::nullopt);
    });
  };
  options.events.page_reloading = [&app](std::string_view label) {
    on_run_event(app, run_event::PageReloading{std::string(label)});
  };
  options.events.file_drag = [&app](std::string_view label, ui::FileDragPhase phase,
                                    const std::vector<std::string>& paths) {
    on_run_event(app, file_drag_event(label, phase, paths));
  };
  auto shell = ui::Shell::create(std::move(options));
  if (!shell) fail_start(shell.error().message);
  app.set_shell(shell->get());
  // The facilities work on the shell, so they come once it exists, still before the setup hook and the commands.
  enable_page_http(app);
  enable_notifications(app);
  enable_dialogs(app);
  enable_deep_link_scheme(app);
  if (entry.updater) app.updater = std::make_unique<updater::Updater>(std::move(*entry.updater));
  updater::enable_updater(app);
  enable_process_control(app);
  enable_autostart(app);
  app.start_runtime();
  invoke_handler(app, (*shell)->commands());
  if (entry.on_shell) entry.on_shell(**shell);

  // 9. The event loop; the setup hook runs from its first command line, before any run event.
  app.set_loop_quit([gapp = gapp] { g_application_quit(gapp); });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, &app);
  g_application_run(gapp, argc, argv);
  on_run_event(app, run_event::Exit{});
  app.stop_runtime(kRuntimeStopLimit);
  restart_if_asked(app);
  // A restart that could not start the program again still ends this process, as a failure.
  end_process(app.exit_code() == kRestartExitCode ? 1 : app.exit_code());
}

void main_entry(int argc, char** argv, EntryOptions options) {
  // Before an update can replace the program file: the restart after it starts the file found here.
  remember_program_file();
  route_terminate_to_panic();
  util::ignore_sigpipe();
  prepare_environment();
  run(argc, argv, std::move(options));
}

}  // namespace pontra::app
