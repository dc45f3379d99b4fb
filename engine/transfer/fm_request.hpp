#pragma once

// The remote file manager's requests: one task per request of the viewer, which checks browse consent, privacy
// mode and the "files" permission, puts the questions to the person at the computer (once per session for browsing
// and writing, each time for a rename or delete), runs the file operations on the blocking pool and answers on
// "control". Downloads and uploads carry on in fm_download / fm_upload.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/rt/async_mutex.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/place.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::transfer {

inline constexpr std::size_t kFmDeleteMaxPaths = 1000;
inline constexpr rt::Duration kFmBrowseAnswerLimit = std::chrono::seconds(5);
// Requests of one session under way at once; a further one is answered "busy". Each waits on a question or runs
// on the pool, and the viewer could otherwise start any number.
inline constexpr std::uint32_t kFmPendingMax = 64;

using FmRequest = decltype(session::session_cmd::Fm::request);

// What a request task needs of its session besides the clipboard state.
struct FmSession {
  std::string session_id;
  std::shared_ptr<ClipShared> clip;
  // The blocking pool, the file operations' context, and the change guard (`system_action`: null while privacy
  // mode is on; unset: always granted).
  ClipReceiveEnv env;
  // Serialises the browse and write questions of the session.
  std::shared_ptr<rt::AsyncMutex> question_lock;
  // The next number of the process-wide question counter.
  std::function<std::uint32_t()> question_number;
  // Puts question `kind` with `details` under `number`, "fm_wait" `notice` going to the viewer while it is open;
  // none when allowed, else "denied", "timeout" or "unsupported".
  std::function<rt::Awaitable<std::optional<std::string>>(std::string kind, std::uint32_t number, json::Value details,
                                                          json::Value notice)>
      ask;
  // The viewer was active now; unset: nothing.
  std::function<void()> touch;
  // How long the host service may take to say whether browsing is granted for the rest of the session.
  rt::Duration browse_answer_limit = kFmBrowseAnswerLimit;
};

// Runs one request to its reply (a download or upload start carries on inside); one beyond `kFmPendingMax` under
// way is answered "busy". "fm_put_part" goes to fm_put_part_add instead; "fm_put" comes with the pending parts
// already taken; "fm_cancel" is never refused.
rt::Awaitable<void> fm_request_task(FmSession s, FmRequest request);

// Keeps an "fm_put_part" batch for its "fm_put"; dropped without "files".
void fm_put_part_add(ClipShared& clip, std::uint32_t id, const std::vector<session::FileEntry>& files);
// The pending batches of request `id` followed by `files`.
std::vector<session::FileEntry> fm_put_parts_take(ClipShared& clip, std::uint32_t id,
                                                  std::vector<session::FileEntry> files);

// Whether the session's permissions are present and hold "files_browse".
bool fm_browse_granted(const session::PermSlot& perm);

// Asks the person at the computer; a refusal is also told to the host service as a request state "denied".
rt::Awaitable<std::optional<std::string>> fm_ask_host(const FmSession& s, std::string kind, json::Value details,
                                                      std::uint32_t id);
// Write consent for `folder`: once per session unless the session is unattended.
rt::Awaitable<std::optional<std::string>> fm_write_permission(const FmSession& s, std::string folder, std::uint32_t id);
// Rename and delete consent, asked each time unless the session is unattended.
rt::Awaitable<std::optional<std::string>> fm_path_permission(const FmSession& s, std::string kind,
                                                             std::vector<std::string> paths, std::uint32_t id);

}  // namespace pontra::transfer
