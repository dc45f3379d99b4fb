// Parts of the session engine that are not built yet; each does the least the session can live with.
#include "engine/session/shared.hpp"

namespace pontra::session {

// The window journal's job until it is built: it ends at once.
void window_journal_job(std::shared_ptr<SessionShared> s) { s->window_job_busy.store(false); }

}  // namespace pontra::session
