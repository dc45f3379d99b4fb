#include <gtest/gtest.h>

#include <atomic>

#include "shell/app/app_state.hpp"
#include "shell/app/run_events.hpp"
#include "support/log_capture.hpp"

namespace pontra::app {
namespace {

using namespace std::chrono_literals;

class FakeHost final : public HostLink {
 public:
  explicit FakeHost(bool ends) : ends_(ends) {}
  void send(HostCommand command) override { sent.push_back(std::move(command)); }
  void shutdown() override { ++shutdowns; }
  bool wait_ended(std::chrono::milliseconds limit) override {
    waited_for = limit;
    return ends_ && shutdowns > 0;
  }
  std::vector<HostCommand> sent;
  int shutdowns = 0;
  std::optional<std::chrono::milliseconds> waited_for;

 private:
  bool ends_;
};

std::unique_ptr<AppState> make_state() {
  return std::make_unique<AppState>("/nonexistent", TrustStores{}, config::Config{}, std::nullopt);
}

std::vector<std::string> messages(const std::vector<test::LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

TEST(HostRequests, NegatedFlagsAndPassThrough) {
  auto own = std::get<host_cmd::SetOwnDevicesNoPassword>(to_host_command(host_request::OwnDevices{true}));
  EXPECT_FALSE(own.on);
  auto files = std::get<host_cmd::SetOwnDeviceFiles>(to_host_command(host_request::OwnDeviceFiles{false}));
  EXPECT_TRUE(files.on);
  auto clip = std::get<host_cmd::SetClipSync>(to_host_command(host_request::ClipDirections{true, false}));
  EXPECT_TRUE(clip.send);
  EXPECT_FALSE(clip.receive);
  auto hash = std::get<host_cmd::SetPasswordHash>(to_host_command(host_request::PasswordHash{std::nullopt}));
  EXPECT_FALSE(hash.hash);
  auto allow = std::get<host_cmd::SetAllowList>(to_host_command(host_request::AllowList{{"123456789"}}));
  EXPECT_EQ(allow.entries, std::vector<std::string>{"123456789"});
  EXPECT_TRUE(std::holds_alternative<host_cmd::SetForceRelay>(to_host_command(host_request::ForceRelay{true})));
}

TEST(HostRequests, DroppedWithoutHostSentWithOne) {
  auto state = make_state();
  send_host_request(*state, host_request::UnpinAccount{});  // nothing runs: nothing happens
  auto host = std::make_shared<FakeHost>(true);
  state->host.with([&](HostHandle& h) { h = host; });
  send_host_request(*state, host_request::CameraUnattended{true});
  ASSERT_EQ(host->sent.size(), 1u);
  EXPECT_TRUE(std::get<host_cmd::SetCameraUnattended>(host->sent[0]).on);
}

TEST(HostSignedList, SlotChangesOnlyWithHost) {
  auto state = make_state();
  std::string slot = "unchanged";
  auto verify = [](HostLink&, const json::Value&) { return std::string("checked"); };
  with_host_signed_list(*state, slot, json::Value(), verify);
  EXPECT_EQ(slot, "unchanged");
  state->host.with([&](HostHandle& h) { h = std::make_shared<FakeHost>(true); });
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
    auto host = std::make_shared<FakeHost>(c.ends);
    if (c.with_host) state->host.with([&](HostHandle& h) { h = host; });
    capture.take();
    stop_host_for_exit(state.get(), 40ms);
    const auto logged = messages(capture.take());
    EXPECT_EQ(!logged.empty(), c.warning);
    if (c.warning) {
      EXPECT_EQ(logged, std::vector<std::string>{"wyjście: host nie zakończył się w limicie"});
    }
    EXPECT_EQ(host->shutdowns, c.with_host ? 1 : 0);
    EXPECT_EQ(host->waited_for, c.with_host ? std::optional(40ms) : std::nullopt);
    EXPECT_FALSE(state->host.copy()) << "the handle stays out for good";
    EXPECT_EQ(host.use_count(), 1) << "the handle was dropped";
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
