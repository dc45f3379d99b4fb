#include "shell/commands/service_security.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "engine/host/handle.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/commands/protected_change.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

std::optional<host::HostCmd> command_of(std::string_view kind, bool on) {
  if (kind == "own-devices") return host::HostCmd(host::cmd::SetOwnDevicesNoPassword{on});
  if (kind == "camera-unattended") return host::HostCmd(host::cmd::SetCameraUnattended{on});
  if (kind == "own-device-files") return host::HostCmd(host::cmd::SetOwnDeviceFiles{on});
  return std::nullopt;
}

Result<void> refuse_remote_input() {
  log::warn(kLog, "zmiana ustawień bezpieczeństwa odrzucona - zdalne wejście");
  return fail("perm.local_only");
}

}  // namespace

Result<void> elevated_run(const std::vector<std::string>& args) { return run_elevated_helper("--admin", args); }

rt::Awaitable<Result<void>> service_setting(app::App& app, std::string kind, bool on, bool elevate,
                                            const ControlCells& cells, const util::Clock& clock) {
  // Before any look at the arguments: a viewer steering the input learns nothing about them.
  const bool remote = remote_input_now(cells, clock);
  if (remote && !cells.full_settings_control.load()) co_return refuse_remote_input();
  // The camera in unattended sessions is never switched on from a remote session, full control or not.
  if (remote && kind == "camera-unattended" && on) co_return refuse_remote_input();
  std::optional<host::HostCmd> command = command_of(kind, on);
  if (!command) co_return fail("err.unknown");
  app::AppState* state = app.state();
  if (!state) co_return fail("err.host_off");
  if (on) {
    if (Result<void> guard = local_change_guard(*state, cells, clock); !guard) {
      log::warn(kLog, "{}: włączenie odrzucone ({})", kind, guard.error().message);
      co_return guard;
    }
  }
  if (elevate) {
    rt::Runtime* runtime = app.runtime();
    if (!runtime) co_return fail("err.unknown");
    auto args = std::make_shared<std::vector<std::string>>(std::vector<std::string>{kind, on ? "on" : "off"});
    std::function<Result<void>()> step = [args] { return elevated_run(*args); };
    auto work = run_blocking_change(*runtime, std::move(step));
    co_return co_await std::move(work);
  }
  std::optional<host::HostHandle> host = state->host.copy();
  if (!host) co_return fail("err.host_off");
  auto applied = host->run_sync(std::move(*command));
  auto work = run_privileged_change(std::move(applied));
  co_return co_await std::move(work);
}

void register_service_security_commands(Registry& reg) {
  reg.async_task("service_setting", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("kind"), key<bool>("on"), key<bool>("elevate"));
    if (!p) co_return p.error();
    std::string kind = std::get<0>(std::move(*p));
    const bool on = std::get<1>(*p);
    const bool elevate = std::get<2>(*p);
    const ControlCells* cells = &cells_of(c);
    const util::Clock* clock = &clock_of(c);
    auto work = service_setting(c.app(), std::move(kind), on, elevate, *cells, *clock);
    Result<void> done = co_await std::move(work);
    co_return done ? Answer::null() : Answer(done.error());
  });
}

}  // namespace pontra::commands
