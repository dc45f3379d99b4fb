#pragma once

// The file-check module "travok" (a scan of a folder, or with "action" the quarantine actions), the two checks the
// session's request handler makes before it runs it, and the disk-check module.

#include <optional>
#include <string>

#include "engine/modules/module.hpp"
#include "engine/protocol/perm.hpp"

namespace pontra::modules::travok {

// The scan: listing, checking, duplicates on request, and a report within one 200,000-byte text budget.
Report travok_run(const json::Value& args, const ModuleCtx& ctx);
// "cancelled" when the cancel flag is set or the deadline has not passed, else "timeout"; for a check or hash
// that ended interrupted.
std::string travok_stop_reason(const ModuleCtx& ctx);

// Sets "names" on an argument object: true when the session may take files from the host, or when "show_names"
// is true on a scan; otherwise false. Anything but an object is left alone.
void travok_apply_name_consent(json::Value& args, const session::Perm& perm);
// An action needs `files` ("files_permission" without it); the answer for a scan says whether the person at the
// computer must approve it first.
Result<bool> travok_action_allowed(const json::Value& args, const session::Perm& perm);
// For a restore request, where its files would be put back, for the question to the person at the computer: the
// resolved folder joined with each entry's text "path", as texts in request order. Nothing for any other request or
// when the folder cannot be resolved.
std::optional<json::Value> travok_restore_destinations(const json::Value& args);

// Validates "seconds" (absent, null, 30, 120 or 600) and answers "unsupported": the disk check has no Linux body.
Report diskcheck_run(const json::Value& args);

}  // namespace pontra::modules::travok
