// Parts of the session engine that are not built yet; each does the least the session's start and end can live
// with.
#include <type_traits>
#include <variant>

#include "engine/rt/async.hpp"
#include "engine/session/candidates.hpp"
#include "engine/session/startup.hpp"

namespace pontra::session {

// The event loop until it is built: adds the viewer's candidates, records the host's end reason and journal
// entries, and ends on `Stop`, `Bye` or a closed inbox. A refused viewer's journal gets its consent end.
//
// The viewer's hello, once it is read here, hands the host service `hello_device_key(*shared)` as its device key
// and nothing else: that is the key whose DTLS statement verified over this connection's own fingerprints. A key
// from the hello itself, from the server or from any other connection must never reach a trusted admission path.
rt::Awaitable<Result<void>> run_session_loop(const SessionEnv&, std::shared_ptr<SessionShared> shared,
                                             SessionStart start, rt::Receiver<SessionCmd> inbox) {
  for (;;) {
    auto cmd = co_await inbox.recv();
    if (!cmd) co_return Result<void>{};
    bool done = false;
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, session_cmd::Signal>) {
            remote_candidate_step(*shared, *start.pc, c.data);
          } else if constexpr (std::is_same_v<C, session_cmd::EndReason>) {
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
