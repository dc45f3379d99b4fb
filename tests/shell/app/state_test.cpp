#include <gtest/gtest.h>

#include <atomic>

#include "engine/util/json_writer.hpp"
#include "shell/app/run_events.hpp"
#include "shell/core/app_state.hpp"
#include "shell/support/fake_host.hpp"
#include "support/log_capture.hpp"

namespace pontra::app {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<AppState> make_state() {
  return std::make_unique<AppState>("/nonexistent", trust::TrustStore("/nonexistent"), config::Config{}, std::nullopt);
}

std::vector<std::string> messages(const std::vector<test::LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

TEST(HostRequests, NegatedFlagsAndPassThrough) {
  const auto as = [](HostRequest r) { return to_host_cmd(std::move(r)); };
  auto own = as(host_request::OwnDevices{true});
  EXPECT_FALSE(std::get<host::cmd::SetOwnDevicesNoPassword>(own).on);
  auto files = as(host_request::OwnDeviceFiles{false});
  EXPECT_TRUE(std::get<host::cmd::SetOwnDeviceFiles>(files).on);
  auto clip = as(host_request::ClipDirections{true, false});
  EXPECT_TRUE(std::get<host::cmd::SetClipSync>(clip).send);
  EXPECT_FALSE(std::get<host::cmd::SetClipSync>(clip).receive);
  auto hash = as(host_request::PasswordHash{std::nullopt});
  EXPECT_FALSE(std::get<host::cmd::SetPasswordHash>(hash).hash);
  auto allow = as(host_request::AllowList{{"123456789"}});
  EXPECT_EQ(std::get<host::cmd::SetAllowList>(allow).entries, std::vector<std::string>{"123456789"});
  auto network = as(host_request::Network{{std::string("r1"), 40000, true}});
  EXPECT_EQ(std::get<host::cmd::SetNetwork>(network).settings.preferred_relay, "r1");
  EXPECT_EQ(std::get<host::cmd::SetNetwork>(network).settings.manual_port, 40000);
  EXPECT_TRUE(std::holds_alternative<host::cmd::SetForceRelay>(as(host_request::ForceRelay{true})));
}

TEST(HostRequests, DroppedWithoutHostSentWithOne) {
  auto state = make_state();
  send_host_request(*state, host_request::UnpinAccount{});  // nothing runs: nothing happens
  test::FakeHost host;
  state->host.with([&](std::optional<host::HostHandle>& h) { h = host.handle(); });
  send_host_request(*state, host_request::CameraUnattended{true});
  push_host_settings(*state);
  ASSERT_TRUE(host.wait_count(2));
  host.with_commands([](std::vector<host::HostCmd>& sent) {
    EXPECT_TRUE(std::get<host::cmd::SetCameraUnattended>(sent[0]).on);
    const auto& settings = std::get<host::cmd::ApplyHostSettings>(sent[1]).settings;
    EXPECT_EQ(
        json::write(settings),
        R"({"allow_own_device_files":true,"keep_awake":true,"mask_passwords":true,"name":"","record_auto":false})");
  });
}

TEST(HostSignedList, SlotChangesOnlyWithHost) {
  auto state = make_state();
  std::string slot = "unchanged";
  auto verify = [](const host::HostHandle&, const json::Value&) { return std::string("checked"); };
  with_host_signed_list(*state, slot, json::Value(), verify);
  EXPECT_EQ(slot, "unchanged");
  test::FakeHost host;
  state->host.with([&](std::optional<host::HostHandle>& h) { h = host.handle(); });
  with_host_signed_list(*state, slot, json::Value(), verify);
  EXPECT_EQ(slot, "checked");
}

TEST(ExitStep, StopsTheHostAndWarnsOnlyWhenItOverrunsTheLimit) {
  auto& capture = test::LogCapture::get();
  struct Case {
    bool with_host;
    bool ends;
    bool warning;
  };
  for (const Case c : {Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
    auto state = make_state();
    test::FakeHost::Options options;
    options.stops_on_shutdown = c.ends;
    test::FakeHost host(options);
    if (c.with_host) state->host.with([&](std::optional<host::HostHandle>& h) { h = host.handle(); });
    capture.take();
    stop_host_for_exit(state.get(), 40ms);
    const auto logged = messages(capture.take());
    EXPECT_EQ(!logged.empty(), c.warning);
    if (c.warning) {
      EXPECT_EQ(logged, std::vector<std::string>{"wyjście: host nie zakończył się w limicie"});
    }
    if (c.with_host) {
      EXPECT_TRUE(host.wait_count(1));
    }
    EXPECT_EQ(host.shutdowns(), c.with_host ? 1 : 0);
    EXPECT_FALSE(state->host.copy()) << "the handle stays out for good";
  }
  stop_host_for_exit(nullptr, 40ms);  // before the state exists
}

TEST(ConsentWindow, LabelMatchesReducedSessionId) {
  KeyedSet ids;
  ids.insert("ab:cd-1");
  ids.insert("");
  EXPECT_TRUE(is_session_accept_window("accept-abcd-1", ids));
  EXPECT_TRUE(is_session_accept_window("accept-", ids)) << "the empty id reduces to nothing";
  EXPECT_FALSE(is_session_accept_window("accept-ab:cd-1", ids));
  EXPECT_FALSE(is_session_accept_window("viewer-abcd-1", ids));
  ids.clear();
  EXPECT_FALSE(is_session_accept_window("accept-", ids));
}

TEST(KeyedMaps, EachMapHasItsOwnKeysAndLooksUpByView) {
  KeyedHash a, b;
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  KeyedMap<int> m;
  m.emplace("viewer-1", 1);
  EXPECT_EQ(m.find(std::string_view("viewer-1"))->second, 1);
  EXPECT_EQ(m.count(std::string_view("viewer-2")), 0u);
}

TEST(JsonOrNull, TextOrNull) {
  EXPECT_EQ(json_or_null(std::nullopt), "null");
  EXPECT_EQ(json_or_null(std::string(R"({"a":1})")), R"({"a":1})");
}

}  // namespace
}  // namespace pontra::app
