#include "engine/signal/client_core.hpp"

#include <gtest/gtest.h>

#include "engine/signal/macs.hpp"
#include "support/log_capture.hpp"

namespace pontra::signal {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

const std::string kKey(64, 'a');

SignalConfig config_with(std::optional<std::string> id, bool invite_only) {
  SignalConfig c;
  c.url = "wss://signal.example/";
  c.key = kKey;
  c.id = std::move(id);
  c.pub = "PUBKEY";
  c.name->value = "Biuro \"1\"";
  c.unattended_allow->value.list = {"123456789", "acct:x"};
  c.invite_only->store(invite_only);
  return c;
}

TEST(SignalRetry, DelaysDoubleFromOneUpToThirtyAndTheCounterSaturates) {
  const SignalTimings t;
  ClientState s;
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.push_back(take_retry(s, t));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  s.attempt = UINT32_MAX;
  EXPECT_EQ(take_retry(s, t), 30u);
  EXPECT_EQ(s.attempt, UINT32_MAX);
}

TEST(SignalRegister, CarriesTheConfigurationInWireOrderAndRecordsTheSentList) {
  auto cfg = config_with(std::nullopt, true);
  ClientState s;
  ConnectionState conn;
  const auto reg = build_register(s, conn, cfg, "1.2.3", {"0a:1b:2c:3d:4e:5f"});
  EXPECT_TRUE(conn.asked_invite_only);
  EXPECT_EQ(encode_signal_out(reg),
            R"({"t":"register","v":1,"id":null,"key":")" + kKey +
                R"(","name":"Biuro \"1\"","os":"linux","app":"1.2.3","pub":"PUBKEY",)"
                R"("unattended_allow":["123456789","acct:x"],"invite_only":true,"macs":["0a:1b:2c:3d:4e:5f"],)"
                R"("caps":["wake"]})");
  EXPECT_EQ(cfg.unattended_allow->value.sent, cfg.unattended_allow->value.list);

  // ID protection is read once per connection; the stored ID goes into the next registration.
  cfg.invite_only->store(false);
  s.id = "987654321";
  const auto again = build_register(s, conn, cfg, "1.2.3", {});
  EXPECT_FALSE(conn.asked_invite_only);
  EXPECT_EQ(again.id, "987654321");
  EXPECT_FALSE(again.invite_only);
}

struct Fixture {
  ClientState state;
  ConnectionState conn;
};

TEST(SignalFrames, RegisteredStoresTheIdResetsAttemptsAndReportsUnconfirmedProtection) {
  struct Case {
    bool asked;
    const char* answer;  // the invite_only member of the answer, or none
    bool unconfirmed;
  };
  const Case cases[] = {
      {true, R"(,"invite_only":true)", false}, {true, R"(,"invite_only":false)", true},   {true, "", true},
      {true, R"(,"invite_only":null)", true},  {false, R"(,"invite_only":false)", false}, {false, "", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.state.attempt = 4;
    f.conn.asked_invite_only = c.asked;
    LogCapture::get().take();
    const auto fx = handle_text(f.state, f.conn,
                                std::string(R"({"t":"registered","id":"123456789","alias":"biuro")") + c.answer + "}");
    ASSERT_TRUE(fx.event);
    const auto& ev = std::get<signal_event::Registered>(*fx.event);
    EXPECT_EQ(ev.id, "123456789");
    EXPECT_EQ(ev.alias, "biuro");
    EXPECT_EQ(ev.invite_only_unconfirmed, c.unconfirmed) << c.asked << c.answer;
    EXPECT_EQ(f.state.id, "123456789");
    EXPECT_EQ(f.state.attempt, 0u);
    EXPECT_TRUE(f.conn.registered_here);
    EXPECT_FALSE(fx.reconnect);
    bool warned = false;
    for (const auto& r : LogCapture::get().take())
      warned |= r.message.starts_with("sygnalizacja: serwer nie potwierdzil ochrony ID");
    EXPECT_EQ(warned, c.unconfirmed);
  }
}

TEST(SignalFrames, BadKeyForgetsTheIdOnlyBeforeRegistrationAndWithAStoredId) {
  const std::string bad_key = R"({"t":"error","code":"bad_key","msg":"no"})";
  {
    Fixture f;
    f.state.id = "123456789";
    f.state.attempt = 3;
    const auto fx = handle_text(f.state, f.conn, bad_key);
    EXPECT_FALSE(f.state.id);
    EXPECT_EQ(f.state.attempt, 0u);
    EXPECT_TRUE(fx.reconnect);
    ASSERT_TRUE(fx.event);
    EXPECT_EQ(std::get<signal_event::Message>(*fx.event).message, SignalIn(signal_in::Error{"bad_key", "no"}));
  }
  struct Case {
    bool registered_here;
    std::optional<std::string> id;
    std::string frame;
  };
  const Case only_forwarded[] = {
      {true, "123456789", bad_key},
      {false, std::nullopt, bad_key},
      {false, "123456789", R"({"t":"error","code":"bad_key_x","msg":""})"},
      {false, "123456789", R"({"t":"error","code":"BAD_KEY","msg":""})"},
  };
  for (const Case& c : only_forwarded) {
    Fixture f;
    f.state.id = c.id;
    f.state.attempt = 3;
    f.conn.registered_here = c.registered_here;
    const auto fx = handle_text(f.state, f.conn, c.frame);
    EXPECT_EQ(f.state.id, c.id) << c.frame;
    EXPECT_EQ(f.state.attempt, 3u);
    EXPECT_FALSE(fx.reconnect);
    EXPECT_TRUE(fx.event && std::holds_alternative<signal_event::Message>(*fx.event));
  }
}

TEST(SignalFrames, PingIsAnsweredAndOtherKindsAreForwardedUnchanged) {
  Fixture f;
  auto fx = handle_text(f.state, f.conn, R"({"t":"ping","x":1})");
  EXPECT_TRUE(fx.pong);
  EXPECT_FALSE(fx.event);
  fx = handle_text(f.state, f.conn, R"({"t":"pong"})");
  EXPECT_FALSE(fx.pong || fx.event || fx.wake || fx.reconnect);

  const std::string forwarded[] = {
      R"({"t":"incoming","session":"s1","from_id":"111222333"})",
      R"({"t":"signal","session":"s1","data":{"b":1,"a":[null]}})",
      R"({"t":"bye","session":"s1","reason":"x"})",
      R"({"t":"accepted_ok","session":"s1"})",
      R"({"t":"update_available","version":"2.0"})",
      R"({"t":"help_request","id":"h","category":"c","excerpt":"e"})",
      R"(["support_request","i","d","n"])",
  };
  for (const std::string& text : forwarded) {
    const auto fx2 = handle_text(f.state, f.conn, text);
    ASSERT_TRUE(fx2.event) << text;
    EXPECT_EQ(std::get<signal_event::Message>(*fx2.event).message, *decode_signal_in(text)) << text;
    EXPECT_FALSE(fx2.pong || fx2.wake || fx2.reconnect);
  }
}

TEST(SignalFrames, WakeRequestGoesToTheSenderCappedAtSixteenAddresses) {
  Fixture f;
  std::string macs;
  for (int i = 0; i < 20; ++i)
    macs += (i ? "," : "") + std::string("\"0a:00:00:00:00:") + (i < 10 ? "0" : "") + std::to_string(i) + "\"";
  LogCapture::get().take();
  auto fx = handle_text(f.state, f.conn, R"({"t":"wake_send","target":"laptop","macs":[)" + macs + "]}");
  EXPECT_FALSE(fx.event);
  ASSERT_TRUE(fx.wake);
  ASSERT_EQ(fx.wake->size(), kMaxWakeMacs);
  EXPECT_EQ(fx.wake->front(), "0a:00:00:00:00:00");
  EXPECT_EQ(fx.wake->back(), "0a:00:00:00:00:15");
  bool logged = false;
  for (const auto& r : LogCapture::get().take())
    logged |= r.message == "sygnalizacja: budzenie urzadzenia konta laptop (20 adres(y) MAC)";
  EXPECT_TRUE(logged);

  fx = handle_text(f.state, f.conn, R"({"t":"wake_send","target":"x","macs":[]})");
  ASSERT_TRUE(fx.wake);
  EXPECT_TRUE(fx.wake->empty());
}

TEST(SignalFrames, UndecodableFrameIsLoggedByKindAndLengthOnly) {
  Fixture f;
  const std::string frames[] = {
      R"({"t":"registered","turn":{"credential":"s3cret-credential"}})",  // no id
      R"({"t":"s3cret-credential"})",
      "s3cret-credential",
  };
  const std::string kinds[] = {"rodzaj registered", "rodzaj nieznany", "rodzaj nieznany"};
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    LogCapture::get().take();
    const auto fx = handle_text(f.state, f.conn, frames[i]);
    EXPECT_FALSE(fx.event || fx.pong || fx.wake || fx.reconnect);
    bool logged = false;
    for (const auto& r : LogCapture::get().take()) {
      EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
      logged |= r.level == log::Level::debug && r.message == "sygnalizacja: nieznana wiadomosc: " + kinds[i] + ", " +
                                                                 std::to_string(frames[i].size()) + " bajtow";
    }
    EXPECT_TRUE(logged) << frames[i];
  }
}

TEST(SignalTicks, DropsAtTheFirstTickAtOrAfterTheSilenceLimit) {
  const SignalTimings t;
  ConnectionState conn;
  const util::Clock::time_point start(100h);
  conn.last_frame_at = start;
  // Ticks every 25 s after the register message; nothing arrives.
  EXPECT_EQ(handle_tick(conn, start + 25s, t), TickAction::ping);
  EXPECT_EQ(handle_tick(conn, start + 50s, t), TickAction::ping);
  LogCapture::get().take();
  EXPECT_EQ(handle_tick(conn, start + 75s, t), TickAction::drop);
  bool logged = false;
  for (const auto& r : LogCapture::get().take()) logged |= r.message == "sygnalizacja: brak odpowiedzi 60s, rozlaczam";
  EXPECT_TRUE(logged);
  EXPECT_EQ(handle_tick(conn, start + 60s, t), TickAction::drop);
  EXPECT_EQ(handle_tick(conn, start + 60s - 1ms, t), TickAction::ping);
  // A clock that reads earlier than the last frame counts as no silence.
  EXPECT_EQ(handle_tick(conn, start - 1h, t), TickAction::ping);
  // Any frame moves the silence clock: a pong at 50 s keeps the connection at 75 s and 100 s.
  conn.last_frame_at = start + 50s;
  EXPECT_EQ(handle_tick(conn, start + 75s, t), TickAction::ping);
  EXPECT_EQ(handle_tick(conn, start + 100s, t), TickAction::ping);
  EXPECT_EQ(handle_tick(conn, start + 125s, t), TickAction::drop);
}

InterfaceEntry v4(std::string name, std::array<std::uint8_t, 4> ip, std::optional<std::uint8_t> prefix = 24) {
  InterfaceEntry e;
  e.name = std::move(name);
  e.up = true;
  e.ipv4 = ip;
  e.prefix_len = prefix;
  return e;
}
InterfaceEntry link(std::string name, std::vector<std::uint8_t> mac) {
  InterfaceEntry e;
  e.name = std::move(name);
  e.up = true;
  e.link = std::move(mac);
  return e;
}

TEST(SignalMacs, PhysicalInterfacesNeedADeviceASixByteAddressAndAnUpNonLoopbackLink) {
  auto down = v4("down0", {10, 0, 0, 9});
  down.up = false;
  auto lo = link("lo", {0, 0, 0, 0, 0, 1});
  lo.loopback = true;
  const std::vector<InterfaceEntry> entries = {
      v4("eth0", {192, 168, 1, 5}),
      link("eth0", {1, 2, 3, 4, 5, 6}),
      v4("br0", {10, 1, 0, 1}),
      link("br0", {2, 2, 2, 2, 2, 2}),  // no device: a bridge
      v4("wl0", {10, 2, 0, 1}, std::nullopt),
      link("wl0", {9, 9, 9, 9, 9, 9}),
      link("wl0", {8, 8, 8, 8, 8, 8}),  // a later entry replaces the earlier one
      link("ib0", std::vector<std::uint8_t>(20, 7)),
      v4("ib0", {10, 3, 0, 1}),
      down,
      link("down0", {3, 3, 3, 3, 3, 3}),
      lo,
      v4("eth0", {172, 16, 0, 2}, 16)};
  const auto got = physical_interfaces(entries, [](const std::string& n) { return n != "br0"; });
  const std::vector<PhysicalInterface> want = {
      {{192, 168, 1, 5}, {1, 2, 3, 4, 5, 6}, 24},
      {{10, 2, 0, 1}, {8, 8, 8, 8, 8, 8}, 32},
      {{172, 16, 0, 2}, {1, 2, 3, 4, 5, 6}, 16},
  };
  EXPECT_EQ(got, want);
}

TEST(SignalMacs, AnnouncedAddressesAreUnicastUsableDistinctAndAtMostEight) {
  const std::vector<PhysicalInterface> list = {
      {{192, 168, 1, 5}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, 24},
      {{192, 168, 1, 6}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, 24},  // the same MAC again
      {{10, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, 8},                        // all zero
      {{10, 0, 0, 1}, {0x01, 0, 0x5e, 0, 0, 1}, 8},                  // group address
      {{0, 0, 0, 0}, {0x02, 0, 0, 0, 0, 1}, 8},
      {{127, 0, 0, 2}, {0x02, 0, 0, 0, 0, 2}, 8},
      {{169, 254, 3, 4}, {0x02, 0, 0, 0, 0, 3}, 16},
      {{169, 253, 3, 4}, {0x02, 0, 0, 0, 0, 4}, 16},
  };
  EXPECT_EQ(register_macs(list), (std::vector<std::string>{"0a:1b:2c:3d:4e:5f", "02:00:00:00:00:04"}));

  std::vector<PhysicalInterface> many;
  for (std::uint8_t i = 0; i < 12; ++i) many.push_back({{10, 0, 0, 1}, {0x02, 0, 0, 0, 0, i}, 8});
  const auto eight = register_macs(many);
  ASSERT_EQ(eight.size(), kMaxRegisterMacs);
  EXPECT_EQ(eight.front(), "02:00:00:00:00:00");
  EXPECT_EQ(eight.back(), "02:00:00:00:00:07");
}

TEST(SignalMacs, ThisMachineGivesAWellFormedList) {
  for (const std::string& m : register_macs()) {
    ASSERT_EQ(m.size(), 17u) << m;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i % 3 == 2) {
        EXPECT_EQ(m[i], ':');
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(m[i])) && !std::isupper(static_cast<unsigned char>(m[i])))
            << m;
      }
    }
  }
}

}  // namespace
}  // namespace pontra::signal
