#pragma once

// The command-line enrolment: the device presents an enrolment token to the service, and the host-account token
// of the answer, once checked, becomes the binding in account.json.

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/account/account_state.hpp"
#include "engine/account/api_base.hpp"
#include "engine/account/api_client.hpp"
#include "engine/account/server_keys.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::account {

struct EnrollOptions {
  ServiceAddresses builtin;  // the two built-in signalling addresses
  // The per-user data directory holding identity.key; none when it cannot be found, and then the service's
  // token cannot be checked.
  std::optional<std::filesystem::path> data_dir;
  ServerKeys server_keys = builtin_server_keys();
  ApiOptions api;
  const util::Clock* clock = nullptr;  // the system clock when null
};

// Fails only with "api_not_allowed" (no API base for the address, or one that is not the server's) or the API
// call's failure ("enroll_token_invalid", "http_<status>", the service's error text, a network error); nothing
// is written then. Otherwise the binding of a verified token is recorded, `logged_out` is cleared and the file
// is saved, also when the answer carries no token or the token is refused (logged as a warning).
Result<void> enroll_with_token(std::string_view address, std::string_view device_id, std::string_view device_key,
                               std::string_view token, const std::filesystem::path& account_path,
                               const EnrollOptions& options);

}  // namespace pontra::account
