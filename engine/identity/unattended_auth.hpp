#pragma once

// The host's unattended-password state: the stored PHC string and the lockout of failed attempts.
// Three failures lock the device that made them for 300 s; ten failures of any devices within 300 s lock every
// device for 300 s. Instants come from the caller's monotonic clock; nothing here reads a clock or persists.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crypto/result.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::identity {

using Instant = util::Clock::time_point;

inline constexpr std::chrono::seconds kFailureWindow{300};
inline constexpr std::uint32_t kDeviceLimit = 3;
inline constexpr std::size_t kGlobalLimit = 10;
inline constexpr std::chrono::seconds kDeviceLock{300};
inline constexpr std::chrono::seconds kGlobalLock{300};

// The refusal codes the viewer sees; neither says which lock applies or for how long.
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kBadPassword = "bad_password";

struct DeviceAttempts {
  std::uint32_t failures = 0;
  std::optional<Instant> locked_until;
};

struct UnattendedAuth {
  std::optional<std::string> hash;                          // PHC string; absent: no password is set
  std::deque<Instant> failures;                             // all devices, oldest first, younger than the window
  std::optional<Instant> locked_until;                      // the global lock
  std::unordered_map<std::string, DeviceAttempts> devices;  // by viewer device ID, byte for byte
};

using PasswordHasher = std::function<crypto::Expected<std::string>(std::string_view)>;
// crypto::hash_password.
PasswordHasher default_password_hasher();

// A present, non-empty password becomes the new hash; an absent or empty one clears it. When hashing fails the
// hash is cleared as well and the failure is returned, so that no caller reports a password as set that is not.
// Counters and locks are left alone.
Result<void> set_unattended_password(UnattendedAuth& auth, std::optional<std::string_view> password,
                                     const PasswordHasher& hasher = default_password_hasher());

// Keeps a stored PHC string whose algorithm is an Argon2 variant; an absent or empty text clears the hash
// silently; anything else clears it with a warning. Counters and locks are left alone.
void set_password_hash(UnattendedAuth& auth, std::optional<std::string_view> phc);

// SHA-256 of the stored string in hexadecimal; nothing without a password.
std::optional<std::string> password_hash_id(const UnattendedAuth& auth);

struct LockCheck {
  enum class Answer { NoPassword, Locked, GoAhead };
  Answer answer = Answer::NoPassword;
  std::string hash;  // the PHC string, with GoAhead only
};
// Whether `device` may try the password at `now`; changes nothing.
LockCheck check_unattended_lock(const UnattendedAuth& auth, std::string_view device, Instant now);

// Records the outcome of a finished exchange. Success removes the device's count and grants the session every
// permission flag; a failure answers "bad_password", also when it is the one that sets a lock.
Result<void> record_password_attempt(UnattendedAuth& auth, std::string_view device, bool ok, Instant now);

// Drops every failure 300 s or more before `now`.
void prune_attempts(std::deque<Instant>& failures, Instant now);

}  // namespace pontra::identity
