#include "engine/host/handle.hpp"

#include <algorithm>
#include <utility>

namespace pontra::host {

HostHandle::HostHandle(rt::Sender<HostCmd> commands, rt::WatchReceiver<bool> stopped,
                       std::shared_ptr<session::ServiceCell> service_cell,
                       std::optional<rt::WatchReceiver<FeatureList>> features)
    : commands_(std::move(commands)),
      stopped_(std::move(stopped)),
      service_cell_(std::move(service_cell)),
      features_(std::move(features)) {}

// A command the channel hands back is released here, with its reply.
bool HostHandle::send(HostCmd c) const { return !commands_.send(std::move(c)); }

template <class T, class Make>
rt::OneshotReceiver<T> HostHandle::ask(Make make) const {
  auto [tx, rx] = rt::Oneshot<T>();
  send(make(std::move(tx)));
  return std::move(rx);
}

void HostHandle::send_chat(std::string session, std::string text) const {
  send(cmd::SendChat{std::move(session), std::move(text)});
}
rt::OneshotReceiver<std::uint64_t> HostHandle::prepare_update(std::string path) const {
  return ask<std::uint64_t>([&](auto tx) { return cmd::PrepareUpdate{std::move(path), std::move(tx)}; });
}
void HostHandle::set_own_device_files(bool on) const { send(cmd::SetOwnDeviceFiles{on}); }
rt::OneshotReceiver<Result<void>> HostHandle::unblock_device(std::string from_id) const {
  return ask<Result<void>>([&](auto tx) { return cmd::UnblockDevice{std::move(from_id), std::move(tx)}; });
}
rt::OneshotReceiver<std::vector<blocked::BlockedDevice>> HostHandle::blocked_list() const {
  return ask<std::vector<blocked::BlockedDevice>>([](auto tx) { return cmd::BlockedList{std::move(tx)}; });
}
void HostHandle::record(std::string session, std::string folder, std::string name) const {
  send(cmd::HostRecord{std::move(session), RecordingTarget{std::move(folder), std::move(name)}});
}
rt::OneshotReceiver<std::vector<TrustedEntry>> HostHandle::trusted_list() const {
  return ask<std::vector<TrustedEntry>>([](auto tx) { return cmd::TrustedList{std::move(tx)}; });
}
rt::OneshotReceiver<SecurityState> HostHandle::security_sync() const {
  return ask<SecurityState>([](auto tx) { return cmd::SecuritySync{std::move(tx)}; });
}
rt::OneshotReceiver<Result<void>> HostHandle::pin_account(AccountPinRequest request) const {
  return ask<Result<void>>([&](auto tx) { return cmd::PinAccount{std::move(request), std::move(tx)}; });
}
void HostHandle::set_keep_awake(bool on) const { send(cmd::SetKeepAwake{on}); }
void HostHandle::refresh_capture() const { send(cmd::RefreshCapture{}); }
rt::OneshotReceiver<Ok> HostHandle::run_sync(HostCmd c) const {
  return ask<Ok>([&](auto tx) { return cmd::Sync{std::make_unique<HostCmd>(std::move(c)), std::move(tx)}; });
}
void HostHandle::camera_stop(std::string session, std::string reason) const {
  send(cmd::CameraStop{std::move(session), std::move(reason)});
}
rt::OneshotReceiver<std::string> HostHandle::identity_pub() const {
  return ask<std::string>([](auto tx) { return cmd::IdentityPub{std::move(tx)}; });
}
rt::OneshotReceiver<std::optional<json::Value>> HostHandle::trusted_proof(std::string token) const {
  return ask<std::optional<json::Value>>([&](auto tx) { return cmd::TrustedProof{std::move(token), std::move(tx)}; });
}
rt::OneshotReceiver<Result<ApiReply>> HostHandle::invite_api(std::string method, std::string path,
                                                             std::optional<json::Value> body) const {
  return ask<Result<ApiReply>>([&](auto tx) {
    return cmd::InviteApi{std::move(method), std::move(path), std::move(body), std::move(tx)};
  });
}
rt::OneshotReceiver<Result<ApiReply>> HostHandle::set_alias(std::string field, std::string value) const {
  return ask<Result<ApiReply>>([&](auto tx) {
    return cmd::SetAlias{std::move(field), std::move(value), std::move(tx)};
  });
}
rt::OneshotReceiver<json::Value> HostHandle::journal_list() const {
  return ask<json::Value>([](auto tx) { return cmd::JournalList{std::move(tx)}; });
}
rt::OneshotReceiver<json::Value> HostHandle::journal_read(std::string file, std::uint64_t offset) const {
  return ask<json::Value>([&](auto tx) { return cmd::JournalRead{std::move(file), offset, std::move(tx)}; });
}
rt::OneshotReceiver<std::vector<LogPart>> HostHandle::log_tail(std::uint64_t max_bytes) const {
  return ask<std::vector<LogPart>>([&](auto tx) { return cmd::LogTail{max_bytes, std::move(tx)}; });
}
rt::OneshotReceiver<std::vector<ShareableWindow>> HostHandle::list_windows() const {
  return ask<std::vector<ShareableWindow>>([](auto tx) { return cmd::ListWindows{std::move(tx)}; });
}
rt::OneshotReceiver<BlockResult> HostHandle::report_abuse(std::string session, std::string reason, std::string details,
                                                          bool is_admin) const {
  return ask<BlockResult>([&](auto tx) {
    return cmd::ReportAbuse{std::move(session), std::move(reason), std::move(details), is_admin, std::move(tx)};
  });
}
rt::OneshotReceiver<Result<void>> HostHandle::block_device(std::string from_id, std::string name) const {
  return ask<Result<void>>([&](auto tx) {
    return cmd::BlockDevice{std::move(from_id), std::move(name), std::move(tx)};
  });
}
void HostHandle::answer_request(std::string session, std::uint32_t id, std::string answer) const {
  send(cmd::AnswerRequest{std::move(session), std::move(answer), id});
}
void HostHandle::set_invite_only(bool on) const { send(cmd::SetInviteOnly{on, false}); }
void HostHandle::retry_invite_only() const { send(cmd::SetInviteOnly{true, true}); }
void HostHandle::set_finance(bool on, bool own) const { send(cmd::SetFinance{on, own}); }
void HostHandle::set_mask_passwords(bool on) const { send(cmd::SetMaskPasswords{on}); }

Result<std::uint64_t> HostHandle::set_finance_list(
    cmd::SetFinanceList list, const std::function<Result<std::uint64_t>(const cmd::SetFinanceList&)>& check) const {
  Result<std::uint64_t> checked = check(list);
  if (!checked && checked.error().message != "old") return checked;
  send(std::move(list));
  return checked;
}

void HostHandle::set_idle_protection(std::uint32_t idle_minutes, bool lock_after) const {
  send(cmd::SetIdleProtection{std::chrono::seconds(std::uint64_t{idle_minutes} * 60), lock_after});
}

bool HostHandle::server_lacks_feature(std::string_view name) const {
  if (!features_) return false;
  const FeatureList list = features_->get();
  if (!list) return false;
  return std::find(list->begin(), list->end(), name) == list->end();
}

bool HostHandle::wait_stopped_for(rt::Duration limit) {
  rt::WatchReceiver<bool> watch = stopped_;
  const auto deadline = rt::SteadyClock::now() + limit;
  while (!watch.get() && !watch.sender_gone()) {
    const auto left = deadline - rt::SteadyClock::now();
    if (left <= rt::Duration::zero()) return false;
    (void)watch.wait_changed_for(left);
  }
  return true;
}

bool HostHandle::stop(rt::Duration limit) {
  (void)send(cmd::Shutdown{});
  return wait_stopped_for(limit);
}

}  // namespace pontra::host
