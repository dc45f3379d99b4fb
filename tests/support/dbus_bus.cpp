#include "support/dbus_bus.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>
#include <thread>

namespace pontra::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// The session bus's own rules without its service folders.
constexpr std::string_view kClosedBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// One line from `fd`, without its line feed; empty when none arrives before the deadline.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

Result<std::string> call_on(GDBusConnection* conn, const std::string& destination, const std::string& path,
                            const std::string& interface, const std::string& method, const std::string& args,
                            std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* params = g_variant_parse(nullptr, args.c_str(), nullptr, nullptr, &error);
  if (params == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail("bad arguments " + args + ": " + text);
  }
  GVariant* reply =
      g_dbus_connection_call_sync(conn, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), params,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &error);
  if (reply == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail(text);
  }
  gchar* printed = g_variant_print(reply, TRUE);
  std::string out = printed;
  g_free(printed);
  g_variant_unref(reply);
  return out;
}

}  // namespace

Result<std::unique_ptr<PrivateBus>> PrivateBus::start(std::chrono::milliseconds limit, BusActivation activation) {
  util::ChildSpec spec;
  spec.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  std::unique_ptr<TempDir> config;
  if (activation == BusActivation::none) {
    config = std::make_unique<TempDir>();
    put(*config / "bus.conf", kClosedBusConfig);
    spec.argv[1] = "--config-file=" + (*config / "bus.conf").string();
  }
  spec.out = util::ChildStdio::pipe;
  spec.err = util::ChildStdio::null;  // it complains, as root in a container, that it cannot raise its fd limit
  auto daemon = util::ChildProcess::start(spec);
  if (!daemon) return fail(daemon.error());
  const std::string address = read_line(daemon->stdout_pipe().get(), Clock::now() + limit);
  if (address.empty()) return fail("dbus-daemon gave no address");
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (conn == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail("cannot connect to the test bus: " + text);
  }
  std::unique_ptr<PrivateBus> bus(new PrivateBus(std::move(*daemon), address, conn));
  bus->config_ = std::move(config);
  return bus;
}

PrivateBus::~PrivateBus() {
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  daemon_.signal_group(SIGTERM);
  daemon_.wait_for(std::chrono::seconds(3));
}

Result<std::string> PrivateBus::call(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& method, const std::string& args,
                                     std::chrono::milliseconds timeout) const {
  return call_on(conn_, destination, path, interface, method, args, timeout);
}

Result<void> PrivateBus::wait_for_name(const std::string& name, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  const std::string args = "('" + name + "',)";
  while (Clock::now() < deadline) {
    auto owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", args);
    if (!owned) return fail(owned.error());
    if (*owned == "(true,)") return {};
    // The service is a separate process starting up; there is no notice to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail(name + " did not appear on the bus");
}

Result<std::unique_ptr<DbusMock>> DbusMock::launch(const PrivateBus& bus, std::vector<std::string> args,
                                                   const Object& object) {
  util::ChildSpec spec;
  spec.argv = {"/usr/bin/python3", "-m", "dbusmock"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Whichever bus the mock picks is the test's.
  spec.env_set = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  spec.out = util::ChildStdio::null;
  auto process = util::ChildProcess::start(spec);
  if (!process) return fail(process.error());
  std::unique_ptr<DbusMock> mock(new DbusMock(bus, std::move(*process), object));
  if (auto up = bus.wait_for_name(object.name); !up) return fail(up.error());
  return mock;
}

Result<std::unique_ptr<DbusMock>> DbusMock::start(const PrivateBus& bus, const Object& object) {
  return launch(bus, {object.name, object.path, object.interface}, object);
}

Result<std::unique_ptr<DbusMock>> DbusMock::start_template(const PrivateBus& bus, const std::string& name,
                                                           const std::string& parameters, const Object& object) {
  return launch(bus, {"--template", name, "--parameters", parameters}, object);
}

DbusMock::~DbusMock() { go_on(); }

Result<void> DbusMock::add_method(const std::string& method, const std::string& in_sig, const std::string& out_sig,
                                  const std::string& code) const {
  GVariant* args = g_variant_new("(sssss)", object_.interface.c_str(), method.c_str(), in_sig.c_str(), out_sig.c_str(),
                                 code.c_str());
  gchar* printed = g_variant_print(args, FALSE);
  const std::string text = printed;
  g_free(printed);
  g_variant_unref(g_variant_ref_sink(args));
  auto r = bus_.call(object_.name, object_.path, kMockInterface, "AddMethod", text);
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> DbusMock::call(const std::string& method, const std::string& args) const {
  return bus_.call(object_.name, object_.path, object_.interface, method, args);
}

Result<std::vector<std::pair<std::string, std::string>>> DbusMock::calls() const {
  auto text = bus_.call(object_.name, object_.path, kMockInterface, "GetCalls");
  if (!text) return fail(text.error());
  GError* error = nullptr;
  GVariant* reply = g_variant_parse(G_VARIANT_TYPE("(a(tsav))"), text->c_str(), nullptr, nullptr, &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return fail("GetCalls: " + message);
  }
  std::vector<std::pair<std::string, std::string>> out;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* entry = g_variant_get_child_value(list, i);
    GVariant* name = g_variant_get_child_value(entry, 1);
    GVariant* args = g_variant_get_child_value(entry, 2);
    gchar* printed = g_variant_print(args, FALSE);
    out.emplace_back(g_variant_get_string(name, nullptr), printed);
    g_free(printed);
    g_variant_unref(args);
    g_variant_unref(name);
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return out;
}

void DbusMock::stop_answering() const { process_.signal_group(SIGSTOP); }
void DbusMock::go_on() const { process_.signal_group(SIGCONT); }

}  // namespace pontra::test
