#pragma once

// The host's privacy choices as the privacy threads read them, the wake-up generation those threads wait on, and
// the banking-site list with its signed updates from the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/account/server_keys.hpp"
#include "engine/privacy/records.hpp"
#include "engine/util/result.hpp"

namespace pontra::privacy {

inline constexpr std::string_view kPrivacyLog = "krv_core::privacy";
inline constexpr std::string_view kFinanceLog = "krv_core::finance";

// A counter that grows whenever masks may have to change; the repaint threads wait on it.
class WakeGeneration {
 public:
  std::uint64_t value() const;
  // Adds one and wakes every waiter.
  void bump();
  // Waits until the value differs from `seen` or `limit` has passed, and answers the value.
  std::uint64_t wait(std::uint64_t seen, std::chrono::nanoseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t value_ = 0;
};

// The process's wake-up generation.
WakeGeneration& wake_generation();

// Stores the settings for the privacy threads: applies the signed list they carry, logs the masking line and wakes
// the threads when anything changed (the order of manual_ids counts).
void privacy_settings_set(PrivacySettings settings);
// The stored settings, or the defaults (masking on, banking protection off) before the first store.
PrivacySettings privacy_settings_snapshot();
// The platform operation: a copy of `settings` stored as above.
void set_privacy(const PrivacySettings& settings);

// The built-in banking, payment, government and electronic-signature sites, in their fixed order.
std::span<const std::string_view> builtin_finance_sites();

// Checks a signed banking-site list and puts it in force when it is newer than the one in force: its version, or
// "key", "signature", "payload" or "old". The version check and the replacement are one step, so of two
// concurrent updates the newer list always stays.
Result<std::uint64_t> finance_list_update(std::string_view payload, std::string_view signature, std::string_view kid,
                                          account::ServerKeys keys = account::builtin_server_keys());
// The list in force and its version (0 while the built-in list is).
std::vector<std::string> finance_sites();
std::uint64_t finance_list_version();

}  // namespace pontra::privacy
