#include "shell/commands/protected_change.hpp"
#include "shell/core/log_target.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::commands {
namespace {

}  // namespace

Result<void> privileged_change_answer(std::optional<Result<void>> verdict) {
  if (!verdict) return fail("err.host_off");
  if (*verdict) return {};
  const std::string& text = verdict->error().message;
  if (text == "local_only") return fail("perm.local_only");
  if (text == "needs_elevation" || text == "admin_required") return fail("uac.need");
  log::warn(kLog, "usługa odrzuciła polecenie: {}", text);
  return fail("err.unknown");
}

rt::Awaitable<Result<void>> run_privileged_change(rt::OneshotReceiver<Result<void>> verdict) {
  auto wait = verdict.recv();
  std::optional<Result<void>> answer = co_await std::move(wait);
  co_return privileged_change_answer(std::move(answer));
}

rt::Awaitable<Result<void>> run_privileged_change(rt::OneshotReceiver<host::Ok> applied) {
  auto wait = applied.recv();
  std::optional<host::Ok> answer = co_await std::move(wait);
  co_return privileged_change_answer(answer ? std::optional<Result<void>>(Result<void>()) : std::nullopt);
}

Result<void> run_elevated_helper(std::string_view, const std::vector<std::string>&) { return fail("err.unknown"); }

rt::Awaitable<Result<void>> run_blocking_change(rt::Runtime& runtime, std::function<Result<void>()> step) {
  Result<void> result = fail("err.unknown");
  try {
    auto work = runtime.spawn_blocking(std::move(step));
    result = co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    // The runtime's stop cancels the wait; that ends the command, it is no answer.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    result = fail(e.what());
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  co_return result;
}

rt::Awaitable<Result<void>> run_elevated_change(rt::Runtime& runtime, std::vector<std::string> words) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(words));
  std::function<Result<void>()> step = [shared] { return run_elevated_helper("--admin", *shared); };
  auto work = run_blocking_change(runtime, std::move(step));
  co_return co_await std::move(work);
}

}  // namespace pontra::commands
