#pragma once

// The shell's handle on a running host service. Every operation but `server_lacks_feature` puts one `HostCmd` on
// the service's command channel and never waits; an operation with an answer returns the receiving end of its
// reply. Clones talk to the same service; when every clone is gone the service stops as on `Shutdown`. Once the
// service has ended a command is dropped at once and its reply is closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/host/cmd.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/watch.hpp"

namespace pontra::host {

using FeatureList = std::optional<std::vector<std::string>>;

class HostHandle {
 public:
  HostHandle(rt::Sender<HostCmd> commands, rt::WatchReceiver<bool> stopped,
             std::shared_ptr<session::ServiceCell> service_cell,
             std::optional<rt::WatchReceiver<FeatureList>> features = std::nullopt);

  // Puts `c` on the channel; false when the service has ended and the command was dropped.
  bool send(HostCmd c) const;

  void send_chat(std::string session, std::string text) const;
  rt::OneshotReceiver<std::uint64_t> prepare_update(std::string path) const;
  void set_own_device_files(bool on) const;
  rt::OneshotReceiver<Result<void>> unblock_device(std::string from_id) const;
  rt::OneshotReceiver<std::vector<blocked::BlockedDevice>> blocked_list() const;
  void record(std::string session, std::string folder, std::string name) const;
  rt::OneshotReceiver<std::vector<TrustedEntry>> trusted_list() const;
  rt::OneshotReceiver<SecurityState> security_sync() const;
  rt::OneshotReceiver<Result<void>> pin_account(AccountPinRequest request) const;
  void set_keep_awake(bool on) const;
  void refresh_capture() const;
  // Answers ok once `c` has been applied to the host state.
  rt::OneshotReceiver<Ok> run_sync(HostCmd c) const;
  void camera_stop(std::string session, std::string reason) const;
  rt::OneshotReceiver<std::string> identity_pub() const;
  rt::OneshotReceiver<std::optional<json::Value>> trusted_proof(std::string token) const;
  rt::OneshotReceiver<Result<ApiReply>> invite_api(std::string method, std::string path,
                                                   std::optional<json::Value> body) const;
  rt::OneshotReceiver<Result<ApiReply>> set_alias(std::string field, std::string value) const;
  rt::OneshotReceiver<json::Value> journal_list() const;
  rt::OneshotReceiver<json::Value> journal_read(std::string file, std::uint64_t offset) const;
  rt::OneshotReceiver<std::vector<LogPart>> log_tail(std::uint64_t max_bytes) const;
  rt::OneshotReceiver<std::vector<ShareableWindow>> list_windows() const;
  rt::OneshotReceiver<BlockResult> report_abuse(std::string session, std::string reason, std::string details,
                                                bool is_admin) const;
  rt::OneshotReceiver<Result<void>> block_device(std::string from_id, std::string name) const;
  void answer_request(std::string session, std::uint32_t id, std::string answer) const;
  void set_invite_only(bool on) const;
  // The second form: switch ID protection on again and retry its confirmation.
  void retry_invite_only() const;
  void set_finance(bool on, bool own) const;
  void set_mask_passwords(bool on) const;
  // Sends the list only when `check` (the signed-list check) passes it or its only complaint is "old". The answer
  // is the check's: the list version, or its failure ("old" after the list was sent).
  Result<std::uint64_t> set_finance_list(
      cmd::SetFinanceList list, const std::function<Result<std::uint64_t>(const cmd::SetFinanceList&)>& check) const;
  void set_idle_protection(std::uint32_t idle_minutes, bool lock_after) const;

  // True when the server has published its features and `name` is not among them (exact bytes).
  bool server_lacks_feature(std::string_view name) const;

  // Waits at most `limit` for the service to have stopped; true when it has. A service whose stop watch went
  // without saying so (its task ended abnormally) has stopped too.
  bool wait_stopped_for(rt::Duration limit);
  // Asks the service to shut down and blocks the caller until it has stopped (true) or `limit` passed (false).
  bool stop(rt::Duration limit = std::chrono::seconds(15));
  // The stop notification alone, for a waiter that must not keep the service running.
  rt::WatchReceiver<bool> stopped_watch() const { return stopped_; }
  const std::shared_ptr<session::ServiceCell>& service_cell() const { return service_cell_; }

 private:
  template <class T, class Make>
  rt::OneshotReceiver<T> ask(Make make) const;

  rt::Sender<HostCmd> commands_;
  rt::WatchReceiver<bool> stopped_;
  std::shared_ptr<session::ServiceCell> service_cell_;
  std::optional<rt::WatchReceiver<FeatureList>> features_;
};

}  // namespace pontra::host
