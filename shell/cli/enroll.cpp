#include "shell/cli/enroll.hpp"

#include "engine/account/enroll.hpp"
#include "shell/config/signal_url.hpp"

namespace pontra::cli {

EnrollWithTokenFn default_enroll_with_token() {
  return
      [](const std::string& signal_url, const std::string& device_id, const std::string& device_key,
         const std::string& token, const std::filesystem::path& account_path) -> crypto::Expected<void, std::string> {
        account::EnrollOptions options;
        options.builtin = {config::primary_signal_url(), config::fallback_signal_url()};
        // identity.key lies beside account.json in the data directory.
        options.data_dir = account_path.parent_path();
        auto enrolled = account::enroll_with_token(signal_url, device_id, device_key, token, account_path, options);
        if (!enrolled) return crypto::failure(std::move(enrolled).error().message);
        return {};
      };
}

CliEnrollFn default_cli_enroll() {
  return [](const config::Config&, const std::filesystem::path&, const std::optional<std::string>&) -> EnrollOutcome {
    return CliFailure{1, "host zakonczyl prace"};
  };
}

}  // namespace pontra::cli
