#include "engine/identity/unattended_auth.hpp"

#include <cstdint>

#include "crypto/password.hpp"
#include "engine/log/log.hpp"

namespace pontra::identity {
namespace {

constexpr std::string_view kAuthTarget = "krv_core::auth";

bool before_end(const std::optional<Instant>& lock, Instant now) { return lock && now < *lock; }

}  // namespace

PasswordHasher default_password_hasher() {
  return [](std::string_view password) { return crypto::hash_password(password); };
}

Result<void> set_unattended_password(UnattendedAuth& auth, std::optional<std::string_view> password,
                                     const PasswordHasher& hasher) {
  auth.hash.reset();
  if (!password || password->empty()) return {};
  auto phc = hasher(*password);
  if (!phc) return fail("hashing the password failed: " + phc.error());
  auth.hash = std::move(phc).value();
  return {};
}

void set_password_hash(UnattendedAuth& auth, std::optional<std::string_view> phc) {
  auth.hash.reset();
  if (!phc || phc->empty()) return;
  if (!crypto::is_argon2_phc(*phc)) {
    log::warn(kAuthTarget, "nieprawidlowy hash hasla nienadzorowanego - dostep nienadzorowany wylaczony");
    return;
  }
  auth.hash = std::string(*phc);
}

std::optional<std::string> password_hash_id(const UnattendedAuth& auth) {
  if (!auth.hash) return std::nullopt;
  return crypto::password_hash_id(*auth.hash);
}

LockCheck check_unattended_lock(const UnattendedAuth& auth, std::string_view device, Instant now) {
  if (!auth.hash) return {LockCheck::Answer::NoPassword, {}};
  if (before_end(auth.locked_until, now)) return {LockCheck::Answer::Locked, {}};
  if (auto it = auth.devices.find(std::string(device)); it != auth.devices.end()) {
    if (before_end(it->second.locked_until, now)) return {LockCheck::Answer::Locked, {}};
  }
  return {LockCheck::Answer::GoAhead, *auth.hash};
}

Result<void> record_password_attempt(UnattendedAuth& auth, std::string_view device, bool ok, Instant now) {
  if (ok) {
    auth.devices.erase(std::string(device));
    return {};
  }
  DeviceAttempts& entry = auth.devices[std::string(device)];
  if (entry.locked_until && !(now < *entry.locked_until)) {
    entry.locked_until.reset();
    entry.failures = 0;
  }
  if (entry.failures < UINT32_MAX) entry.failures += 1;
  if (entry.failures >= kDeviceLimit) entry.locked_until = now + kDeviceLock;

  prune_attempts(auth.failures, now);
  auth.failures.push_back(now);
  if (auth.failures.size() >= kGlobalLimit) {
    auth.locked_until = now + kGlobalLock;
    auth.failures.clear();
    log::warn(kAuthTarget, "dostep nienadzorowany zablokowany na {} s (zbyt wiele blednych hasel)", kGlobalLock.count());
  }
  return fail(std::string(kBadPassword));
}

void prune_attempts(std::deque<Instant>& failures, Instant now) {
  std::erase_if(failures, [now](Instant t) { return now - t >= kFailureWindow; });
}

}  // namespace pontra::identity
