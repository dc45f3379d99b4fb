#pragma once

// The permissions granted to a session's viewer, shared by the session and its clipboard and transfer state.

#include <mutex>
#include <optional>
#include <utility>

#include "engine/session/protocol/perm.hpp"

namespace pontra::session {

// Empty until the host service authorises the viewer.
class PermSlot {
 public:
  std::optional<Perm> get() const {
    std::lock_guard lock(mu_);
    return perm_;
  }
  void set(std::optional<Perm> perm) {
    std::lock_guard lock(mu_);
    perm_ = std::move(perm);
  }

 private:
  mutable std::mutex mu_;
  std::optional<Perm> perm_;
};

}  // namespace pontra::session
