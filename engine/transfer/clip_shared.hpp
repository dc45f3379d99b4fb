#pragma once

// A session's clipboard and transfer state, shared by the session loop and its clipboard and transfer tasks. Each
// member has its own mutex or is atomic; no operation holds two at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/protocol/file_entry.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/protocol/perm_slot.hpp"
#include "engine/rt/async_mutex.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::platform {
class Platform;
}

namespace pontra::transfer {

// The directions the clipboard may move in: to the viewer, from the viewer.
struct ClipPolicy {
  bool send = false;
  bool receive = false;
  bool operator==(const ClipPolicy&) const = default;
};

// A clipboard or transfer record waiting for the session journal, stamped when it happened.
struct PendingRecord {
  std::uint64_t t = 0;  // Unix milliseconds
  json::Value value;
};

// Where an offer from the viewer goes instead of the clipboard: "desktop", "downloads" or "documents" and its folder.
struct OfferDest {
  std::string name;
  std::filesystem::path folder;
};

// The viewer's file offer being received into its staging folder.
struct IncomingOffer {
  std::vector<session::FileEntry> items;
  std::filesystem::path staging;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::optional<rt::TimePoint> last_progress;  // none: no progress event yet
  std::optional<OfferDest> dest;               // none: the host clipboard
  std::uint64_t files_left = 0;                // files whose verified end has not arrived
};

// A host clipboard offer to the viewer: its entries, the local path of each file (none for a folder), and the
// cancel flag its senders poll while it runs.
struct OutgoingOffer {
  std::vector<session::FileEntry> items;
  std::vector<std::optional<std::filesystem::path>> sources;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool names_withheld = false;
};

// The "fm_put_part" entries of one request waiting for its "fm_put", with their accounted size.
struct PendingUpload {
  std::vector<session::FileEntry> entries;
  std::uint64_t bytes = 0;
};

// The log target of the clipboard and file transfer tasks.
inline constexpr std::string_view kClipLogTarget = "krv_core::clipsession";

// The largest clipboard picture (PNG bytes) either way: 32 MiB are sent and taken, one byte more is not.
inline constexpr std::uint64_t kClipImageMaxBytes = 33'554'432;

// The last entry of a refused pending upload list.
inline constexpr std::uint32_t kPendingUploadMarker = 0xFFFF'FFFFu;
bool is_pending_upload_marker(const session::FileEntry& e);

// How the blob sender waits while the channel's queue is full: the session's real time, or a test's virtual time.
class BlobPacing {
 public:
  virtual ~BlobPacing() = default;
  virtual rt::TimePoint now() const;
  virtual rt::Awaitable<void> sleep(rt::Duration d);
};

// A running file-manager download: the flag its task polls, and the request that started it.
struct FmDownloadEntry {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t request = 0;
};

// A running file-manager upload, from "fm_ready" until it is finished, fails or is cancelled.
struct FmUpload {
  std::uint32_t request = 0;
  std::vector<session::FileEntry> entries;
  std::filesystem::path staging;
  std::filesystem::path target;
  std::vector<std::uint64_t> offsets;  // bytes of each entry held in the staging folder
  std::uint64_t files_left = 0;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  rt::TimePoint last_progress{};
};

struct ClipShared {
  ClipShared(std::string session, std::shared_ptr<platform::Platform> platform, std::shared_ptr<session::PermSlot> perm,
             rt::Sender<session::SessionToHost> to_host);

  const std::string session;
  const std::shared_ptr<platform::Platform> platform;
  const std::shared_ptr<session::PermSlot> perm;  // the session's own slot
  const rt::Sender<session::SessionToHost> to_host;

  session::PeerChannelSlot control;   // "control"
  session::PeerChannelSlot clip_bin;  // "clip-bin"

  // Numbers blobs, offers and records alike.
  std::atomic<std::uint32_t> next_id{1};
  // The most bytes a blob sender leaves queued on the channel: the link's bandwidth-delay product, kept by the
  // session's one-second tick.
  std::atomic<std::uint32_t> send_limit{131072};

  mutable std::mutex policy_mu;
  ClipPolicy policy;

  std::mutex records_mu;
  std::vector<PendingRecord> records;

  // --- Transfers: offers both ways, their questions and cancel flags, blob sending and pending uploads ---
  const util::Clock* clock = &util::system_clock();
  // Set when the session stops: senders give up at their next wait.
  std::atomic<bool> ending{false};
  // Admits one outgoing blob at a time, so the messages of two blobs never interleave on "clip-bin".
  rt::AsyncMutex send_lock;
  std::shared_ptr<BlobPacing> pacing = std::make_shared<BlobPacing>();
  // Blobs being received from the viewer.
  std::atomic<std::uint32_t> blobs_in{0};
  // Viewer offers being received, by offer id.
  util::Guarded<std::map<std::uint32_t, IncomingOffer>> incoming;
  // Host offers to the viewer, by offer id; their cancel flags are the running outgoing transfers.
  util::Guarded<std::map<std::uint32_t, OutgoingOffer>> offers;
  // The host user's answers awaited, by offer or request id.
  util::Guarded<std::map<std::uint32_t, rt::OneshotSender<bool>>> answers;
  // No question is put to the host user for the viewer's requests.
  std::atomic<bool> no_ask{false};
  // "fm_put_part" lists by request id.
  util::Guarded<std::map<std::uint32_t, PendingUpload>> pending_uploads;
  // What the host clipboard held when last read or written by the session, so that it is not sent back.
  util::Guarded<std::optional<std::uint64_t>> last_image;
  util::Guarded<std::vector<std::filesystem::path>> last_files;
  // --- The remote file manager ---
  // No question is put for writes, renames and deletes (an unattended session); browsing still needs consent.
  std::atomic<bool> fm_unattended{false};
  // The person at the computer allowed writes for the rest of the session.
  std::atomic<bool> fm_write_granted{false};
  // The application was told that the viewer browses this computer's files.
  std::atomic<bool> browse_announced{false};
  // Request tasks from their start until they end (a download runs inside its request's task).
  std::atomic<std::uint32_t> fm_requests{0};
  // A request was refused "busy" since the last one was let in: the log has the first refusal of a flood only.
  std::atomic<bool> fm_busy_logged{false};
  util::Guarded<std::map<std::uint32_t, FmDownloadEntry>> fm_downloads;  // by xid
  util::Guarded<std::map<std::uint32_t, FmUpload>> fm_uploads;           // by xid
};

void clip_policy_set(ClipShared& clip, ClipPolicy policy);
ClipPolicy clip_policy(const ClipShared& clip);

// The next id; the first is 1.
std::uint32_t clip_take_id(ClipShared& clip);

void clip_record_push(ClipShared& clip, PendingRecord record);
// Every pending record in order, leaving none.
std::vector<PendingRecord> clip_records_take(ClipShared& clip);
inline std::vector<PendingRecord> clip_journal_take(ClipShared& clip) { return clip_records_take(clip); }

// The wall clock in Unix milliseconds, 0 before 1970.
std::uint64_t clip_wall_ms(const ClipShared& clip);

// A copy of the session's permissions; all false before the viewer is authorised.
session::Perm clip_perm_snapshot(const ClipShared& clip);
inline session::Perm clip_state_lock(const ClipShared& clip) { return clip_perm_snapshot(clip); }

// A blob is being received or a viewer offer is open.
bool clip_busy(ClipShared& clip);

// Sends the host event "transfer" without waiting; dropped when the host service is gone.
void transfer_event_emit(const ClipShared& clip, std::uint32_t id, std::string_view dir, std::string_view kind,
                         std::vector<std::pair<std::string, std::uint64_t>> files, std::uint64_t done,
                         std::uint64_t total, std::string_view state);

// A finished single clipboard item: a fresh id, a "done" journal record and a transfer event; nothing to the viewer.
std::uint32_t clip_done_send(ClipShared& clip, std::string_view dir, std::string_view kind, std::uint64_t amount);

// Adds received bytes to an incoming offer; a "progress" event at most every 250 ms. Unknown ids: nothing.
void clip_progress_add(ClipShared& clip, std::uint32_t offer, std::uint64_t bytes);
inline void clip_offer_progress(ClipShared& clip, std::uint32_t offer, std::uint64_t bytes) {
  clip_progress_add(clip, offer, bytes);
}

// Delivers the host user's answer to the question registered under `id`, if any.
void clip_request_answer(ClipShared& clip, std::uint32_t id, bool allow);

// Stores what the host clipboard holds now (file list, image fingerprint).
void clip_fingerprint_refresh(ClipShared& clip);

// SipHash-1-3 (zero keys) over the size and samples of the pixels: 4,096 bytes of every 28,672.
std::uint64_t clip_fingerprint(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes);

// The per-user temporary folder: <runtime>/krv-<uid> (made 0700 when missing) when the runtime folder is given
// and is a private folder of this user, else a folder made by mkdtemp in `tmp` (<tmp>/krv-<uid>-XXXXXX) once per
// process and the same places. A folder found under a name must be a real folder of this user without group or
// other access; one that is not is left alone and a fresh one is made by mkdtemp beside it. "write_error" when
// none can be had.
Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& tmp,
                                               const std::optional<std::filesystem::path>& runtime);
// The same with the runtime folder of $XDG_RUNTIME_DIR (when set) and TMPDIR, else /tmp.
Result<std::filesystem::path> private_temp_dir();
// What private_temp_dir() gave last in this process, without making or checking anything.
std::optional<std::filesystem::path> private_temp_known();

// The staging folder of a received offer: <per-user temporary folder>/krv-clip/<session id reduced>/<offer id>.
// Nothing below the per-user folder is created.
Result<std::filesystem::path> clip_temp_dir(const ClipShared& clip, std::uint32_t offer);
// The same with the temporary folder given (and no runtime folder).
Result<std::filesystem::path> clip_temp_dir_in(const std::filesystem::path& tmp, std::string_view session,
                                               std::uint32_t offer);

// The last component of each path as text; paths without one are skipped.
std::vector<std::string> transfer_file_names(const std::vector<std::filesystem::path>& paths);
// [path, size] of every entry that is not a folder, in order.
std::vector<std::pair<std::string, std::uint64_t>> transfer_file_list(const std::vector<session::FileEntry>& items);
std::string hex_token(std::span<const std::uint8_t> bytes);

}  // namespace pontra::transfer
