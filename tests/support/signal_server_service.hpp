#pragma once

// The local signalling server's service logic, free of sockets: each received text frame goes in with the time,
// the frames to send come out. The network side (signal_server.cpp) feeds it under one lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/signal_server.hpp"

namespace pontra::test::detail {

struct Outgoing {
  ConnId to = 0;
  std::string text;
};

class SignalService {
 public:
  struct Config {
    crypto::IdentityKey key;
    std::string kid;
    json::Value turn;
    bool confirm_invite_only = true;
    std::uint64_t owner_ttl = 300;
    std::uint64_t host_ttl = 86400;
    // Told of every accepted registration: role ("host" or "viewer"), device ID and name.
    std::function<void(std::string_view role, std::string_view id, std::string_view name)> on_register;
  };

  explicit SignalService(Config config);

  // `now` is the wall clock in Unix seconds.
  std::vector<Outgoing> on_text(ConnId from, std::string_view text, std::uint64_t now);
  std::vector<Outgoing> on_close(ConnId conn);

  void add_device(std::string id, std::string key, std::optional<std::string> pub);
  void bind_account(std::string device_id, AccountBinding binding);
  void set_facts(std::string device_id, DeviceFacts facts);
  void add_invite(std::string invite_id, ServiceInvite invite);
  void remove_invite(std::string_view invite_id);

  // Quick help: a host's request waits in the queue that every other device sees until a technician takes it; the
  // technician's next connection to that host carries the request, which the host admits by its ticket.
  struct HelpRequest {
    std::string id;
    std::string from_id;
    std::string category;
    std::string excerpt;
    std::uint64_t created_at = 0;
    std::optional<std::string> taken_by;  // the technician's device ID
  };
  // Queues a request of `from_id`; `out` gets the "help_request" notice for every other connected host.
  HelpRequest open_help(std::string from_id, std::string category, std::string excerpt, std::uint64_t now,
                        std::vector<Outgoing>& out);
  // The requests `device_id` may take: open ones of other devices and those it took itself, oldest first.
  std::vector<HelpRequest> help_queue(std::string_view device_id) const;
  // "confirm" takes a request, "decline" puts it back, "next" puts it back and takes the oldest other one,
  // "report" removes it; none when the request is not in the caller's queue (or, for "next", no other one waits).
  std::optional<HelpRequest> help_action(std::string_view id, std::string_view action, std::string_view device_id);
  // The asking host takes its request back.
  bool withdraw_help(std::string_view id, std::string_view from_id);
  // The name a connected host registered with; empty when it is not connected.
  std::string device_name(std::string_view device_id) const;

  std::vector<std::string> sessions() const { return session_order_; }
  std::optional<ConnId> host_connection(std::string_view device_id) const;
  // The role ("host" or "viewer") and device ID a connection registered with.
  std::optional<std::pair<std::string, std::string>> peer(ConnId conn) const;
  // The device key and identity key the service knows a device by (for the HTTP API); none when unknown.
  std::optional<std::pair<std::string, std::optional<std::string>>> device(std::string_view id) const;

 private:
  struct Device {
    std::string key;
    std::optional<std::string> pub;
    std::uint64_t pub_changed_at = 0;  // 0: never changed
  };
  enum class Role { host, viewer };
  struct Peer {
    Role role = Role::host;
    std::string device_id;
    std::string name;
    bool invite_only = false;
    std::vector<std::string> unattended_allow;
  };
  struct Session {
    ConnId host = 0;
    ConnId viewer = 0;
  };
  struct Reply;

  void on_register(Reply& r, ConnId from, const json::Value& msg, std::uint64_t now);
  void on_connect(Reply& r, ConnId from, const json::Value& msg, std::uint64_t now);
  void on_signal(Reply& r, ConnId from, const json::Value& msg);
  void on_bye(Reply& r, ConnId from, const json::Value& msg);
  void on_accepted(Reply& r, ConnId from, const json::Value& msg);

  std::string new_device_id();
  std::string new_session_id();
  std::optional<bool> unattended_word(const Peer& host, const Peer& viewer) const;
  // The invitation record of the help request of that host the viewer took.
  std::optional<json::Value> help_invite(std::string_view host_id, std::string_view viewer_id);

  Config config_;
  std::mt19937_64 random_;
  std::map<std::string, Device, std::less<>> devices_;
  std::map<std::string, AccountBinding, std::less<>> accounts_;
  std::map<std::string, DeviceFacts, std::less<>> facts_;
  std::map<std::string, ServiceInvite, std::less<>> invites_;
  // Wrong PINs per invitation: how many since the first, and when the first was.
  struct PinTries {
    unsigned wrong = 0;
    std::uint64_t since = 0;
  };
  std::map<std::string, PinTries, std::less<>> pin_tries_;
  std::vector<HelpRequest> help_;
  std::map<ConnId, Peer> peers_;
  std::map<std::string, ConnId, std::less<>> hosts_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::vector<std::string> session_order_;
};

}  // namespace pontra::test::detail
