#pragma once

// A local signalling server for tests and manual runs, and a raw WebSocket client to talk to it.
//
// The server listens on 127.0.0.1 (and ::1) with ports the OS picks: plain ws:// and TLS wss:// (certificate from a
// test authority made at start, or the one given). It plays the service's side of docs/signalling.md: hosts register
// and get a nine-digit ID, viewers register, ask to connect to an ID and meet the host in a session whose `signal`
// payloads it relays unchanged both ways. Host-account tokens and owner tokens are signed with a service key the tests
// hold (by default `test_service_key()`).
//
// For scripted tests every text and binary frame a connection sends is recorded, and a test can send any frame,
// silence the service's answers on a connection, close it, drop its TCP connection or make the server refuse new
// connections. The server runs on its own thread; every method may be called from any thread, every wait takes a
// time limit, and the destructor stops the server and waits for its thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/identity.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "support/test_pki.hpp"

namespace pontra::test {

using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;

// The service key of the test deployment: an Ed25519 key from a fixed seed, so that test builds can carry its
// public half among the server keys they trust.
inline constexpr std::string_view kTestServiceKid = "t1";
const crypto::IdentityKey& test_service_key();

// The signed statements of the service and of an account holder. Each signs the label followed by the payload
// text; the payloads are written compactly in the order shown.
inline constexpr std::string_view kOwnerLabel = "krv-owner-v1|";
inline constexpr std::string_view kHostAccountLabel = "krv-hostacct-v1|";
inline constexpr std::string_view kDeviceCertLabel = "krv-devcert-v1|";

signal::OwnerSig sign_statement(const crypto::IdentityKey& key, std::string_view label, std::string payload);
// {"v":1,"kid":..,"session":..,"host_id":..,"viewer_id":..,"viewer_pub":..,"exp":..,"account_hash":..}; the
// last member is left out when `account_hash` is none.
signal::OwnerSig owner_token(const crypto::IdentityKey& key, std::string_view kid, std::string_view session,
                             std::string_view host_id, std::string_view viewer_id, std::string_view viewer_pub,
                             std::uint64_t exp, std::optional<std::string_view> account_hash);
// {"v":1,"kid":..,"host_id":..,"host_pub":..,"account_hash":..,"exp":..}.
signal::OwnerSig host_account_token(const crypto::IdentityKey& key, std::string_view kid, std::string_view host_id,
                                    std::string_view host_pub, std::string_view account_hash, std::uint64_t exp);
// An account's certificate for one device: {"v":1,"account_pub":..,"account_fp":..,"device_id":..,
// "device_pub":..}, signed by the account key.
signal::OwnerSig device_cert(const crypto::IdentityKey& account, std::string_view device_id,
                             std::string_view device_pub);

using ConnId = std::uint64_t;
class SignalApi;  // the HTTP API on the same ports (signal_server_api.hpp)

// The account a device belongs to, as the service knows it.
struct AccountBinding {
  std::string account_hash;  // the service's identifier of the account; equal hashes mean the same account
  std::string account_name;  // how `incoming` names the caller's account
};

// What the service says about a device when it calls another one (the caller fields of `incoming`).
struct DeviceFacts {
  std::optional<std::string> alias;  // also answered in the device's own `registered`
  bool alias_changed_recently = false;
  bool id_restored = false;
  std::optional<std::uint64_t> alias_prev_until;
  std::optional<std::uint64_t> pub_changed_at;  // replaces the time the server noted itself
  std::optional<json::Value> tech;              // written into `incoming` as given
  std::optional<json::Value> net;
  std::optional<bool> unattended_allow;  // replaces the server's own answer from the host's allow list
};

// An invitation the service issued for a host.
struct ServiceInvite {
  std::string host_id;
  json::Value via_invite = json::Value::object();  // the record sent to the host; the server sets "invite_id" and
                                                   // "pin_used" in it
  std::optional<std::string> pin;                  // a wrong PIN is refused, none given counts as not used
};
// Wrong PINs the service takes for one invitation within a window of `kPinWindowSecs` from the first: after them
// every PIN, the right one too, is refused with "pin_locked" until the window has passed.
inline constexpr unsigned kPinTries = 5;
inline constexpr std::uint64_t kPinWindowSecs = 900;

enum class Refuse {
  none,
  reset,           // accept the TCP connection and reset it at once
  reject_upgrade,  // answer the WebSocket upgrade with HTTP 503
};

struct SignalServerOptions {
  bool plain = true;          // a ws:// listener
  bool tls = true;            // a wss:// listener
  std::uint16_t ws_port = 0;  // 0: the OS picks
  std::uint16_t wss_port = 0;
  bool ipv6_loopback = true;   // also listen on ::1 (same ports) where this computer has it; false: 127.0.0.1 only
  std::optional<TestPki> pki;  // the server certificate; made for 127.0.0.1 and "localhost" when none
  std::optional<crypto::IdentityKey> service_key;  // test_service_key() when none
  std::string service_kid = std::string(kTestServiceKid);
  // The relay configuration sent to hosts in `registered` and to viewers in `connecting`; null sends none.
  json::Value turn = default_turn();
  bool confirm_invite_only = true;  // false: `registered` leaves `invite_only` out
  bool service = true;              // false: record frames only and answer nothing
  std::chrono::seconds owner_token_ttl{300};
  std::chrono::seconds host_token_ttl{86400};
  const util::Clock* clock = nullptr;  // the system clock when null
  std::size_t max_message = 1 << 20;
  // Called on the server's thread for every accepted registration: role, device ID and name.
  std::function<void(std::string_view role, std::string_view id, std::string_view name)> on_register;

  static json::Value default_turn();
};

struct ReceivedFrame {
  bool text = true;
  std::string data;
};

struct ConnInfo {
  ConnId id = 0;
  bool tls = false;
  std::string target;  // the upgrade request's target
  std::vector<std::pair<std::string, std::string>> headers;
  std::string role;       // "", "host" or "viewer", after a registration
  std::string device_id;  // after a registration
  bool open = true;
  bool peer_closed = false;  // the client sent a WebSocket close frame
};

class SignalServer {
 public:
  // Starts listening; throws std::runtime_error when it cannot.
  explicit SignalServer(SignalServerOptions options = {});
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  std::uint16_t ws_port() const;
  std::uint16_t wss_port() const;
  std::string ws_url() const;  // "ws://127.0.0.1:<port>/"
  std::string wss_url(std::string_view host = "127.0.0.1") const;
  // The authority's certificate (PEM) a client must trust for wss://.
  const std::string& ca_pem() const;
  const crypto::IdentityKey& service_key() const;
  const std::string& service_kid() const;

  // Service data.
  void add_device(std::string id, std::string key, std::optional<std::string> pub = std::nullopt);
  void bind_account(std::string device_id, AccountBinding binding);
  void set_facts(std::string device_id, DeviceFacts facts);
  void add_invite(std::string invite_id, ServiceInvite invite);
  // Session IDs in the order the server opened them.
  std::vector<std::string> sessions() const;

  // Connections, numbered from 1 in the order they were accepted (also the refused ones).
  std::optional<ConnInfo> wait_connection(std::size_t n, Timeout limit);
  std::optional<ConnInfo> connection(ConnId id) const;
  // The host connection registered for a device ID.
  std::optional<ConnId> host_connection(std::string_view device_id) const;
  std::vector<ReceivedFrame> received(ConnId id) const;
  // Waits until `id` has received at least `count` frames; returns them all (fewer when the limit passed).
  std::vector<ReceivedFrame> wait_received(ConnId id, std::size_t count, Timeout limit);
  // The first text frame of `id` whose "t" is `tag`, waiting for it.
  std::optional<json::Value> wait_kind(ConnId id, std::string_view tag, Timeout limit);
  bool wait_closed(ConnId id, Timeout limit);

  // Scripting.
  void send(ConnId id, std::string text);
  void send_binary(ConnId id, std::string bytes);
  // A silent connection gets nothing from the service (answers, relays); `send` still reaches it.
  void set_silent(ConnId id, bool silent);
  void close(ConnId id, std::uint16_t code = 1000);
  // Closes the TCP connection with a reset, without a WebSocket close.
  void drop(ConnId id);
  void set_refusing(Refuse mode);

  // The service's HTTP API, answered on both ports for targets with an "/api" segment.
  SignalApi& api();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A raw WebSocket client for tests. Every call waits at most its time limit.
class WsTestClient {
 public:
  struct Options {
    // The trust anchors for wss://; none means the system's store, which does not know the test authority.
    std::optional<std::string> ca_pem;
    Timeout limit = 5s;  // for the connection and its handshakes
    std::size_t max_message = 1 << 20;
  };

  // Connects to "ws://host:port/path" or "wss://host:port/path"; TLS checks the certificate against the
  // anchors and the URL's host (a name or an IP address).
  static Result<std::unique_ptr<WsTestClient>> connect(std::string_view url, Options options);
  static Result<std::unique_ptr<WsTestClient>> connect(std::string_view url) { return connect(url, Options{}); }
  // Runs the upgrade and gives the HTTP status the server answered it with (101 when it accepted, after which the
  // connection is dropped); fails when no answer came.
  static Result<unsigned> upgrade_status(std::string_view url, Options options);
  static Result<unsigned> upgrade_status(std::string_view url) { return upgrade_status(url, Options{}); }
  ~WsTestClient();

  Result<void> send(std::string_view text, Timeout limit = 5s);
  Result<void> send_binary(std::string_view bytes, Timeout limit = 5s);
  // The next text or binary frame; fails on a close, a broken connection or the time limit.
  Result<ReceivedFrame> receive_frame(Timeout limit = 5s);
  // The next text frame; fails on a binary frame, a close, a broken connection or the time limit.
  Result<std::string> receive(Timeout limit = 5s);
  // The next text frame parsed as JSON.
  Result<json::Value> receive_json(Timeout limit = 5s);
  // Skips frames until one whose "t" is `tag` (at most `limit` in all).
  Result<json::Value> receive_kind(std::string_view tag, Timeout limit = 5s);
  // Sends a close frame and waits for the server's answer.
  Result<void> close(Timeout limit = 5s);

  struct Impl;

 private:
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontra::test
