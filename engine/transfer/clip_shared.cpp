#include "engine/transfer/clip_shared.hpp"

#include <utility>

namespace pontra::transfer {

ClipShared::ClipShared(std::string session_id, std::shared_ptr<platform::Platform> platform_handle,
                       std::shared_ptr<session::PermSlot> perm_slot, rt::Sender<session::SessionToHost> host)
    : session(std::move(session_id)),
      platform(std::move(platform_handle)),
      perm(std::move(perm_slot)),
      to_host(std::move(host)) {}

void clip_policy_set(ClipShared& clip, ClipPolicy policy) {
  std::lock_guard lock(clip.policy_mu);
  clip.policy = policy;
}

ClipPolicy clip_policy(const ClipShared& clip) {
  std::lock_guard lock(clip.policy_mu);
  return clip.policy;
}

std::uint32_t clip_take_id(ClipShared& clip) { return clip.next_id.fetch_add(1, std::memory_order_relaxed); }

void clip_record_push(ClipShared& clip, PendingRecord record) {
  std::lock_guard lock(clip.records_mu);
  clip.records.push_back(std::move(record));
}

std::vector<PendingRecord> clip_records_take(ClipShared& clip) {
  std::lock_guard lock(clip.records_mu);
  return std::exchange(clip.records, {});
}

}  // namespace pontra::transfer
