// The accessibility focus listener against fakes on private buses: a session bus that names (or does not name) the
// accessibility bus, and an accessibility bus with a registry and accessible objects served by a GDBus filter.
#include "engine/privacy/atspi.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "support/dbus_bus.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace pontra::privacy {
namespace {

using namespace std::chrono_literals;

GDBusConnection* open_private(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

void own(GDBusConnection* c, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name, 4u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(r, nullptr) << name;
  g_variant_unref(r);
}

// One side of the fake: a connection whose incoming method calls are answered by `answer` on GDBus's worker
// thread (null: an error reply).
class Served {
 public:
  using Answer = std::function<GVariant*(const std::string& path, const std::string& member, GVariant* args)>;
  Served(const std::string& address, Answer answer) : conn_(open_private(address)), answer_(std::move(answer)) {
    if (conn_) filter_ = g_dbus_connection_add_filter(conn_, filter, this, nullptr);
  }
  ~Served() {
    if (!conn_) return;
    g_dbus_connection_remove_filter(conn_, filter_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  GDBusConnection* conn() const { return conn_; }

 private:
  static GDBusMessage* filter(GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    auto* self = static_cast<Served*>(data);
    GVariant* out = self->answer_(g_dbus_message_get_path(m), g_dbus_message_get_member(m), g_dbus_message_get_body(m));
    GDBusMessage* reply = out ? g_dbus_message_new_method_reply(m)
                              : g_dbus_message_new_method_error(m, "org.freedesktop.DBus.Error.Failed", "refused");
    if (out) g_dbus_message_set_body(reply, out);
    g_dbus_connection_send_message(c, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(m);
    return nullptr;
  }
  GDBusConnection* conn_;
  Answer answer_;
  guint filter_ = 0;
};

struct Accessible {
  std::optional<std::uint32_t> role;
  std::optional<std::vector<std::uint32_t>> state;  // none: GetState fails
  std::array<std::int32_t, 4> extents{};
};

// The accessibility bus with its registry and objects.
class FakeA11y {
 public:
  explicit FakeA11y(bool three_arg_register = true)
      : bus_(must(test::PrivateBus::start())),
        served_(bus_->address(),
                [this, three_arg_register](const std::string& path, const std::string& member,
                                           GVariant* args) -> GVariant* {
                  std::lock_guard lock(mu_);
                  if (member == "RegisterEvent")
                    return three_arg_register || g_variant_n_children(args) == 1 ? g_variant_new("()") : nullptr;
                  if (member == "AddMatch") return g_variant_new("()");
                  auto it = objects.find(path);
                  if (it == objects.end()) return nullptr;
                  const Accessible& a = it->second;
                  if (member == "GetRole") return a.role ? g_variant_new("(u)", *a.role) : nullptr;
                  if (member == "GetState") {
                    if (!a.state) return nullptr;
                    GVariant* words = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, a.state->data(), a.state->size(),
                                                                sizeof(std::uint32_t));
                    return g_variant_new_tuple(&words, 1);
                  }
                  if (member == "GetExtents") {
                    ++extents_calls;
                    return g_variant_new("((iiii))", a.extents[0], a.extents[1], a.extents[2], a.extents[3]);
                  }
                  return nullptr;
                }) {
    own(served_.conn(), "org.a11y.atspi.Registry");
  }
  static std::unique_ptr<test::PrivateBus> must(Result<std::unique_ptr<test::PrivateBus>> r) {
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : nullptr;
  }
  const std::string& address() const { return bus_->address(); }
  void set(const std::string& path, Accessible a) {
    std::lock_guard lock(mu_);
    objects[path] = std::move(a);
  }
  // A focus signal of `path`: detail1 1 is a gain.
  void focus(const std::string& path, std::int32_t detail1, const char* kind = "focused") {
    GVariant* body = g_variant_new("(siiv@a{sv})", kind, detail1, 0, g_variant_new_int32(0),
                                   g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    ASSERT_TRUE(g_dbus_connection_emit_signal(served_.conn(), nullptr, path.c_str(), "org.a11y.atspi.Event.Object",
                                              "StateChanged", body, nullptr));
    g_dbus_connection_flush_sync(served_.conn(), nullptr, nullptr);
  }
  int extents() const { return extents_calls.load(); }

 private:
  std::unique_ptr<test::PrivateBus> bus_;
  std::mutex mu_;
  std::map<std::string, Accessible> objects;
  std::atomic<int> extents_calls{0};
  Served served_;
};

// The session bus, naming the accessibility bus at `a11y` unless that is unset.
class FakeSession {
 public:
  FakeSession() : bus_(FakeA11y::must(test::PrivateBus::start())) {}
  void name(std::string a11y) {
    std::lock_guard lock(mu_);
    address_ = std::move(a11y);
    if (served_) return;
    served_ = std::make_unique<Served>(bus_->address(),
                                       [this](const std::string&, const std::string& member, GVariant*) -> GVariant* {
                                         std::lock_guard lock(mu_);
                                         if (member == "GetAddress") return g_variant_new("(s)", address_.c_str());
                                         if (member == "Set") return g_variant_new("()");
                                         return nullptr;
                                       });
    own(served_->conn(), "org.a11y.Bus");
  }
  const std::string& address() const { return bus_->address(); }

 private:
  std::unique_ptr<test::PrivateBus> bus_;
  std::mutex mu_;
  std::string address_;
  std::unique_ptr<Served> served_;
};

constexpr std::uint32_t kEditable = 1u << kStateEditable;

std::size_t count_logs(const std::vector<test::LogRecord>& logs, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      logs.begin(), logs.end(), [&](const auto& r) { return r.target == kAtspiLog && r.message == text; }));
}

struct Atspi : ::testing::Test {
  Atspi() { (void)test::LogCapture::get().take(); }
  std::unique_ptr<AtspiListener> listen() {
    AtspiOptions o;
    o.session_bus = session.address();
    o.clock = &clock;
    auto l = std::make_unique<AtspiListener>(o);
    l->start();
    EXPECT_TRUE(test::eventually([&] { return l->listening(); }));
    return l;
  }
  util::ManualClock clock;
  FakeSession session;
};

TEST(AtspiJudge, RoleAndStateSet) {
  EXPECT_EQ(judge_role_state(40, std::nullopt), (RoleState{true, true}));  // GetState failed
  EXPECT_EQ(judge_role_state(40, std::vector<std::uint32_t>{}), (RoleState{true, true}));
  EXPECT_EQ(judge_role_state(61, std::vector<std::uint32_t>{kEditable}), (RoleState{true, false}));
  EXPECT_EQ(judge_role_state(std::nullopt, std::vector<std::uint32_t>{0, kEditable}), (RoleState{false, false}));
}

TEST_F(Atspi, WithoutAnAccessibilityBusOneLineAndNoRetryForFiveSeconds) {
  AtspiOptions o;
  o.session_bus = session.address();
  o.clock = &clock;
  AtspiListener l(o);
  EXPECT_EQ(l.focus_state(), std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return !l.running(); }));
  EXPECT_EQ(l.get_extents(), std::nullopt);
  EXPECT_FALSE(l.running());  // held back
  clock.advance(5s);
  EXPECT_EQ(l.focus_state(), std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return !l.running(); }));
  EXPECT_EQ(count_logs(test::LogCapture::get().take(), "AT-SPI: niedostepne"), 1u);
}

TEST_F(Atspi, TheOneArgumentRegistrationIsTheFallback) {
  FakeA11y a11y(false);
  session.name(a11y.address());
  auto l = listen();
  EXPECT_EQ(count_logs(test::LogCapture::get().take(), "AT-SPI: nasluch fokusu"), 1u);
  a11y.set("/a", {40, std::vector<std::uint32_t>{kEditable}, {10, 20, 200, 30}});
  a11y.focus("/a", 1);
  EXPECT_TRUE(test::eventually([&] { return l->focus_state() == std::optional<bool>(true); }));
}

TEST_F(Atspi, TheRecordFollowsGainsAndLossesOfTheFocusedObject) {
  FakeA11y a11y;
  session.name(a11y.address());
  a11y.set("/a", {40, std::nullopt, {-5, 20, 200, 30}});            // password text, GetState failing
  a11y.set("/b", {61, std::vector<std::uint32_t>{kEditable}, {}});  // plain editable text
  a11y.set("/empty", {40, std::vector<std::uint32_t>{}, {0, 0, 0, 30}});
  auto l = listen();

  a11y.focus("/a", 1);
  ASSERT_TRUE(test::eventually([&] { return l->focus_state() == std::optional<bool>(true); }));
  EXPECT_EQ(l->get_extents(), (Rect{-5, 20, 200, 30}));

  a11y.focus("/b", 1);
  a11y.focus("/a", 0);  // A's loss after B's gain leaves B
  a11y.focus("/b", 5, "showing");
  // Each look while A still has the focus asks A for its extents, so the count is taken once B has it.
  ASSERT_TRUE(test::eventually([&] { return !l->get_extents(); }));
  const int asked = a11y.extents();
  EXPECT_EQ(l->focus_state(), std::optional<bool>(true));
  EXPECT_EQ(l->get_extents(), std::nullopt);
  EXPECT_EQ(a11y.extents(), asked);  // not a password field: no call

  a11y.focus("/b", 2);  // detail1 2 is a loss
  ASSERT_TRUE(test::eventually([&] { return !l->focus_state(); }));

  a11y.focus("/empty", 1);
  ASSERT_TRUE(test::eventually([&] { return l->focus_state().has_value(); }));
  EXPECT_EQ(l->get_extents(), std::nullopt);  // width 0
}

TEST_F(Atspi, AVanishedBusIsRestartedByTheNextQuery) {
  auto first = std::make_unique<FakeA11y>();
  session.name(first->address());
  auto l = listen();
  first.reset();
  ASSERT_TRUE(test::eventually([&] { return !l->running(); }));
  EXPECT_EQ(count_logs(test::LogCapture::get().take(), "AT-SPI: niedostepne"), 0u);

  FakeA11y second;
  session.name(second.address());
  second.set("/p", {40, std::vector<std::uint32_t>{kEditable}, {1, 2, 3, 4}});
  (void)l->focus_state();
  ASSERT_TRUE(test::eventually([&] { return l->listening(); }));
  second.focus("/p", 1);
  EXPECT_TRUE(test::eventually([&] { return l->get_extents() == std::optional<Rect>(Rect{1, 2, 3, 4}); }));
}

}  // namespace
}  // namespace pontra::privacy
