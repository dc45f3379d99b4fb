#pragma once

// The pages' commands over the session journals: the list of the host's and the viewer's journals, the entries
// of one of them, and the viewer page's appending to its own journal of a session. Host journals are asked of the
// running host service page by page; the viewer's lie in the folder "journal" of the data directory.

#include <vector>

#include "engine/util/json_value.hpp"

namespace pontra::commands {

class Registry;

// The host's summaries without those whose "role" is "viewer"; the rest keep their order.
void drop_viewer_entries(std::vector<json::Value>& host);
// Appends to `out`, in their order, the local summaries whose "role" is "viewer".
void append_viewer_entries(std::vector<json::Value>& out, std::vector<json::Value> local);
// Largest "started" first, equal keys in their order; a summary without an unsigned "started" goes last.
void sort_newest_first(std::vector<json::Value>& summaries);

// `journal_list`, `journal_read` and `journal_append`.
void register_journal_commands(Registry& reg);

}  // namespace pontra::commands
