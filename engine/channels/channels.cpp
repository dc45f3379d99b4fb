#include "engine/channels/channels.hpp"

namespace pontra::session {

const std::string& session_of(const SessionToHost& m) noexcept {
  static const std::string none;
  return std::visit(
      [](const auto& k) -> const std::string& {
        if constexpr (requires { k.session; }) {
          return k.session;
        } else {
          return none;
        }
      },
      m);
}

}  // namespace pontra::session
