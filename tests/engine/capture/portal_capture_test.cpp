// A Wayland capture start end to end: the system's desktop portal frontend on a private session bus, with the
// scripted backend granting one stream, hands out a remote of a PipeWire daemon of the test's own, where GStreamer
// feeds that stream's node.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/capture/capture_start.hpp"
#include "engine/capture/portal_thread.hpp"
#include "support/eventually.hpp"
#include "support/pipewire_daemon.hpp"
#include "support/portal_frontend.hpp"
#include "support/temp_dir.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;

// The portal session's options over a connection of the test's own to the frontend's bus.
struct Client {
  explicit Client(const test::PortalFrontend& portal) : conn(portal.connect()) {
    options.bus = [this] { return conn; };
    options.data_dir = dir.path();
  }
  ~Client() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }
  GDBusConnection* conn;
  test::TempDir dir;
  PortalThreadOptions options;
};

TEST(PortalCapture, WaylandDisplayOneCapturesTheOneGrantedStreamThroughTheMasking) {
  auto daemon = test::PipeWireDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error().message;
  ASSERT_NE(pipewire_library(), nullptr) << "the PipeWire client library did not load";
  auto producer = (*daemon)->producer("pontra-portal-test", "BGRx", 320, 240, "green");
  ASSERT_TRUE(producer) << producer.error().message;
  const auto node = (*daemon)->node_id("pontra-portal-test");
  ASSERT_TRUE(node);

  test::PortalFrontendOptions o;
  o.script = "{\"streams\": [{\"node\": " + std::to_string(*node) + ", \"size\": [320, 240]}]}";
  o.pipewire_runtime = (*daemon)->socket().parent_path();
  auto portal = test::PortalFrontend::start(o);
  ASSERT_TRUE(portal) << portal.error().message;
  Client client(**portal);
  ASSERT_NE(client.conn, nullptr);

  WaylandCaptureOptions wayland;
  wayland.portal = [&client] { return portal_thread_start(client.options); };
  std::atomic<std::uint32_t> masked_display{99};
  wayland.masking = [&masked_display](FrameSink downstream, std::uint32_t key, WindowRect, WindowListQuery,
                                      MaskPainter) {
    masked_display = key;
    return downstream;
  };
  std::atomic<int> frames{0};
  std::atomic<std::uint32_t> width{0};
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto handle = capture_start(nullptr, 1, 30, 1920, make_frame_sink([&](I420Frame f) {
                                width = f.width;
                                ++frames;
                              }),
                              {}, wayland);
  ::unsetenv("XDG_SESSION_TYPE");
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(masked_display.load(), 1u);
  // Frames come from the producer's own thread; there is nothing else to wait on.
  EXPECT_TRUE(test::eventually([&] { return frames.load() >= 3; }, 20s, 10ms));
  EXPECT_EQ(width.load(), 320u);
  EXPECT_NE(portal_input_handle(), nullptr);
  handle = fail("stopped");
  EXPECT_TRUE(test::eventually([] { return portal_input_handle() == nullptr; }, 5s, 10ms));
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto calls = (*portal)->backend_calls();
        return !calls.empty() && calls.back().member == "Close";
      },
      10s, 10ms));
}

TEST(PortalCapture, WithoutThePipeWireLibraryNoPortalIsAsked) {
  auto portal = test::PortalFrontend::start();
  ASSERT_TRUE(portal) << portal.error().message;
  Client client(**portal);
  WaylandCaptureOptions wayland;
  wayland.library = [] { return static_cast<const PipeWireLibrary*>(nullptr); };
  wayland.portal = [&client] { return portal_thread_start(client.options); };
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto handle = capture_start(nullptr, 0, 30, 1920, make_frame_sink([](I420Frame) {}), {}, wayland);
  ::unsetenv("XDG_SESSION_TYPE");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message, kPipeWireMissing);
  EXPECT_EQ(portal_input_handle(), nullptr);
  EXPECT_TRUE((*portal)->frontend_calls().empty());
  EXPECT_TRUE((*portal)->backend_calls().empty());
}

}  // namespace
}  // namespace pontra::capture
