#include "shell/cli/enroll.hpp"

#include "engine/account/enroll.hpp"
#include "engine/appinfo/appinfo.hpp"
#include "engine/host/default_deps.hpp"
#include "shell/cli/host_enroll.hpp"
#include "shell/config/config.hpp"
#include "shell/config/signal_url.hpp"

namespace pontra::cli {

EnrollWithTokenFn default_enroll_with_token(CliNetOptions net_options) {
  return [net_options](const std::string& signal_url, const std::string& device_id, const std::string& device_key,
                       const std::string& token,
                       const std::filesystem::path& account_path) -> crypto::Expected<void, std::string> {
    account::EnrollOptions options;
    options.builtin = {config::primary_signal_url(), config::fallback_signal_url()};
    // identity.key lies beside account.json in the data directory.
    options.data_dir = account_path.parent_path();
    options.api.anchors = net_options.anchors;
    auto enrolled = account::enroll_with_token(signal_url, device_id, device_key, token, account_path, options);
    if (!enrolled) return crypto::failure(std::move(enrolled).error().message);
    return {};
  };
}

CliEnrollFn default_cli_enroll(CliNetOptions net_options) {
  return [net_options](const config::Config& config, const std::filesystem::path& dir,
                       const std::optional<std::string>& token) -> EnrollOutcome {
    const std::string signal_url = config::choose_signal_url(config.signal_url);
    const StartCliHost start = [&](rt::Runtime& runtime, host::HostStartArgs args, rt::Sender<host::HostEvent> tx) {
      host::DefaultHostOptions options;
      options.data_dir = dir;
      options.service_addresses = {config::primary_signal_url(), config::fallback_signal_url()};
      options.anchors = net_options.anchors;
      options.app_version = appinfo::app_version();
      return host::host_start(std::move(args), std::move(tx), host::default_host_deps(runtime, std::move(options)));
    };
    return cli_enroll_through_host(config, dir, token, signal_url, start);
  };
}

}  // namespace pontra::cli
