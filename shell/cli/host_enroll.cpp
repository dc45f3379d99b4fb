#include "shell/cli/host_enroll.hpp"

#include <exception>
#include <thread>

#include "engine/host/cmd.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::cli {
namespace {

constexpr std::string_view kNoRegistration =
    "brak rejestracji na serwerze w 60 s (siec, zapora, serwer proxy?) - sprobuj ponownie";
constexpr std::string_view kHostEnded = "host zakonczyl prace";

EnrollOutcome registered_and_bound(host::HostHandle& handle, rt::Receiver<host::HostEvent>& events,
                                   const std::optional<std::string>& token, const CliEnrollLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.registration;
  std::optional<std::string> id;
  while (!id) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return CliFailure{1, std::string(kNoRegistration)};
    std::optional<host::HostEvent> event = events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!event) {
      if (events.closed()) return CliFailure{1, std::string(kNoRegistration)};
      continue;
    }
    if (auto* registered = std::get_if<host::event::Registered>(&*event)) id = registered->id;
  }
  if (!token) return *id;

  host::AccountPinRequest request;
  request.enroll_token = *token;
  auto reply = handle.pin_account(std::move(request)).wait_for(limits.pin);
  if (!reply) return CliFailure{1, std::string(kHostEnded)};
  if (!*reply) return CliFailure{4, enroll_error_text(reply->error().message)};
  return *id;
}

}  // namespace

EnrollOutcome cli_enroll_through_host(const config::Config& config, const std::filesystem::path& dir,
                                      const std::optional<std::string>& token, const std::string& signal_url,
                                      const StartCliHost& start, const CliEnrollLimits& limits) {
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(rt::Runtime::Options{.workers = 1});
  } catch (const std::exception& e) {
    return CliFailure{1, e.what()};
  }

  auto [event_tx, event_rx] = rt::Channel<host::HostEvent>();
  host::HostStartArgs args;
  args.signal_url = signal_url;
  args.device_key = config.device_key;
  args.name = config.name;
  args.password_hash = config.unattended_password_hash;
  host::HostHandle handle = start(*runtime, std::move(args), std::move(event_tx));

  handle.send(host::cmd::LoadAccount{(dir / "account.json").string()});
  handle.send(host::cmd::SetAllowList{config.unattended_allow});
  EnrollOutcome outcome = registered_and_bound(handle, event_rx, token, limits);

  handle.send(host::cmd::Shutdown{});
  std::this_thread::sleep_for(limits.settle);
  runtime->stop(std::chrono::seconds(2));
  return outcome;
}

}  // namespace pontra::cli
