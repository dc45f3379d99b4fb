// Parts of the session engine that are not built yet; each does the least the session's start and end can live
// with.
#include <type_traits>
#include <variant>

#include "engine/rt/async.hpp"
#include "engine/session/task.hpp"

namespace pontra::session {

// The main loop until start-up lands: serves the inbox until the host stops the session or closes the inbox. The
// host's end reason is recorded; a refused viewer's journal gets its consent end.
rt::Awaitable<Result<void>> run_host_session(const SessionEnv&, SessionArgs, std::shared_ptr<SessionShared> shared,
                                             rt::Receiver<SessionCmd> inbox) {
  for (;;) {
    auto cmd = co_await inbox.recv();
    if (!cmd) co_return Result<void>{};
    bool done = false;
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, session_cmd::EndReason>) {
            end_session(*shared, c.reason);
          } else if constexpr (std::is_same_v<C, session_cmd::Denied>) {
            journal_consent_end(*shared, c.reason);
            end_session(*shared, c.reason);
            done = true;
          } else if constexpr (std::is_same_v<C, session_cmd::Event>) {
            journal_event(*shared, c.kind, c.data);
          } else if constexpr (std::is_same_v<C, session_cmd::Stop> || std::is_same_v<C, session_cmd::Bye>) {
            done = true;
          }
        },
        *cmd);
    if (done) co_return Result<void>{};
  }
}

}  // namespace pontra::session
