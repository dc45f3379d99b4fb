// The portal's pieces that need no bus: tokens and object paths, the option dictionaries as sent, the Start
// results' streams, the session handle check, the restore token file, the input queue's merging and the rate of
// the input warning.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "engine/capture/capture_start.hpp"
#include "engine/capture/portal_flows.hpp"
#include "engine/capture/portal_input.hpp"
#include "engine/capture/portal_thread.hpp"
#include "engine/capture/portal_token.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;

std::string printed(GVariant* v) {
  g_variant_ref_sink(v);
  gchar* text = g_variant_print(v, TRUE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

GVariant* parsed(const char* type, const char* text) {
  GVariant* v = g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, nullptr);
  EXPECT_NE(v, nullptr) << text;
  return v;
}

TEST(PortalTokens, FormAlphabetOrderAndPaths) {
  const std::array<std::uint8_t, 10> bytes{0, 25, 26, 51, 52, 61, 62, 255, 124, 63};
  EXPECT_EQ(portal_token_from_bytes(bytes), "pontr_AZaz09AHAB");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto t = portal_random_token();
    ASSERT_EQ(t.size(), 16u);
    EXPECT_TRUE(t.starts_with("pontr_"));
    for (char c : t.substr(6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);

  EXPECT_EQ(portal_sender_element(":1.42"), "1_42");
  EXPECT_EQ(portal_request_path(":1.42", "pontr_abc"), "/org/freedesktop/portal/desktop/request/1_42/pontr_abc");
  EXPECT_EQ(portal_session_path(":1.42", "pontr_abc"), "/org/freedesktop/portal/desktop/session/1_42/pontr_abc");
}

TEST(PortalOptions, DictionariesAsSent) {
  struct Case {
    GVariant* options;
    const char* text;
  };
  const Case cases[] = {
      {portal_create_session_options("pontr_R", "pontr_S"),
       "{'handle_token': <'pontr_R'>, 'session_handle_token': <'pontr_S'>}"},
      {portal_select_devices_options("pontr_R", std::nullopt),
       "{'handle_token': <'pontr_R'>, 'types': <uint32 3>, 'persist_mode': <uint32 2>}"},
      {portal_select_devices_options("pontr_R", std::string("tok")),
       "{'handle_token': <'pontr_R'>, 'types': <uint32 3>, 'restore_token': <'tok'>, 'persist_mode': <uint32 2>}"},
      {portal_select_devices_options("pontr_R", std::string()),
       "{'handle_token': <'pontr_R'>, 'types': <uint32 3>, 'restore_token': <''>, 'persist_mode': <uint32 2>}"},
      // The RemoteDesktop flow's: no persistence whatever the token.
      {select_sources_options("pontr_R", std::string("tok"), false),
       "{'handle_token': <'pontr_R'>, 'types': <uint32 1>, 'multiple': <true>, 'cursor_mode': <uint32 2>}"},
      {select_sources_options("pontr_R", std::nullopt, true),
       "{'handle_token': <'pontr_R'>, 'types': <uint32 1>, 'multiple': <true>, 'cursor_mode': <uint32 2>, "
       "'persist_mode': <uint32 2>}"},
      {select_sources_options("pontr_R", std::string("tok"), true),
       "{'handle_token': <'pontr_R'>, 'types': <uint32 1>, 'multiple': <true>, 'cursor_mode': <uint32 2>, "
       "'restore_token': <'tok'>, 'persist_mode': <uint32 2>}"},
      {portal_start_options("pontr_R"), "{'handle_token': <'pontr_R'>}"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.options), c.text);
}

TEST(PortalResults, StreamsWithDefaultsInOrder) {
  GVariant* streams = parsed("a(ua{sv})",
                             "[(uint32 40, {'size': <(1280, 720)>, 'position': <(1920, 0)>, 'id': <'a'>}),"
                             " (41, {'source_type': <uint32 1>}),"
                             " (42, {'position': <(-100, 50)>})]");
  auto got = portal_streams(streams);
  g_variant_unref(streams);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  const auto& s = *got;
  EXPECT_EQ(s[0].node_id, 40u);
  EXPECT_EQ(std::tuple(s[0].width, s[0].height, s[0].x, s[0].y), std::tuple(1280u, 720u, 1920, 0));
  EXPECT_EQ(std::tuple(s[1].width, s[1].height, s[1].x, s[1].y), std::tuple(1920u, 1080u, 0, 0));
  EXPECT_EQ(std::tuple(s[2].width, s[2].height, s[2].x, s[2].y), std::tuple(1920u, 1080u, -100, 50));
  EXPECT_EQ(s[2].position, 2u);

  GVariant* twice = parsed("a(ua{sv})", "[(uint32 40, {'size': <(1, 1)>, 'size': <(2, 2)>})]");
  auto bad = portal_streams(twice);
  g_variant_unref(twice);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PortalErrorKind::malformed);
}

TEST(PortalResults, SessionHandleMustNameTheExpectedPath) {
  const std::string expected = "/org/freedesktop/portal/desktop/session/1_42/pontr_S";
  struct Case {
    const char* results;
    bool ok;
  };
  const Case cases[] = {
      {"{'session_handle': <'/org/freedesktop/portal/desktop/session/1_42/pontr_S'>}", true},
      {"{'session_handle': <objectpath '/org/freedesktop/portal/desktop/session/1_42/pontr_S'>}", true},
      {"{'session_handle': <'/org/freedesktop/portal/desktop/session/1_42/other'>}", false},
      {"@a{sv} {}", false},
  };
  for (const auto& c : cases) {
    GVariant* results = parsed("a{sv}", c.results);
    auto r = portal_check_session_handle(results, expected);
    g_variant_unref(results);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.results;
    if (!r) {
      EXPECT_EQ(r.error().kind, PortalErrorKind::malformed);
      EXPECT_NE(r.error().text.find(expected), std::string::npos) << r.error().text;
    }
  }
}

TEST(PortalTokenFile, TrimmedReadAndPrivateRewrite) {
  test::TempDir dir;
  const auto file = dir / "portal_token";
  const struct {
    const char* content;
    std::optional<std::string> token;
  } cases[] = {{"abc\n", "abc"}, {"  abc def \t\n", "abc def"}, {" \n\t ", std::nullopt}, {"\xff\xfe", std::nullopt}};
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(portal_token_read(dir.path()), c.token) << c.content;
  }
  EXPECT_EQ(portal_token_read(std::nullopt), std::nullopt);

  ::chmod(file.c_str(), 0644);
  portal_token_write(dir.path(), "new-token");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new-token");

  // A missing data directory is made.
  portal_token_write(dir / "a" / "b", "t");
  EXPECT_EQ(portal_token_read(dir / "a" / "b"), "t");
}

TEST(PortalInputQueue, RunsOfMotionsMergeIntoTheNewestAndOthersKeepOrder) {
  namespace cmd = portal_cmd;
  auto [tx, rx] = rt::Channel<PortalCommand>();
  const PortalCommand sent[] = {
      cmd::PointerMotion{1, 1, 1}, cmd::PointerMotion{1, 2, 2}, cmd::PointerButton{true, 272},
      cmd::PointerMotion{1, 3, 3}, cmd::PointerMotion{1, 4, 4}, cmd::PointerMotion{1, 5, 5},
      cmd::KeyboardKey{true, 30},  cmd::KeyboardKey{false, 30}, cmd::PointerButton{false, 272},
  };
  for (const auto& c : sent) tx.send(c);
  tx.reset();
  std::vector<PortalCommand> got;
  std::optional<PortalCommand> held;
  while (auto c = portal_next_command(rx, held, 10ms)) got.push_back(*c);
  const std::vector<PortalCommand> want = {
      cmd::PointerMotion{1, 2, 2}, cmd::PointerButton{true, 272}, cmd::PointerMotion{1, 5, 5},
      cmd::KeyboardKey{true, 30},  cmd::KeyboardKey{false, 30},   cmd::PointerButton{false, 272},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(rx.closed());
}

TEST(PortalInputWarningRate, OneLinePerTenSecondsCountingThoseLeftOut) {
  auto& logs = test::LogCapture::get();
  logs.take();
  util::ManualClock clock;
  PortalInputWarning warning(&clock);
  warning.failed("a");
  warning.failed("b");
  warning.failed("c");
  clock.advance(9s);
  warning.failed("d");
  clock.advance(1s);
  warning.failed("e");
  warning.failed("f");
  std::vector<std::string> lines;
  for (const auto& r : logs.take()) {
    if (r.message.starts_with("portal: wejscie")) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"portal: wejscie: a", "portal: wejscie: e (pominietych: 3)"}));
}

// The portal frontend itself refuses a remote for a grant without streams; a session that has none still starts
// no capture, and lets go of the session.
TEST(PortalCaptureStart, AGrantWithoutStreamsIsNoStream) {
  auto session = std::make_shared<PortalSession>();
  const std::weak_ptr<PortalSession> watch = session;
  bool started = false;
  WaylandCaptureOptions wayland;
  wayland.library = [] { return reinterpret_cast<const PipeWireLibrary*>(1); };
  wayland.portal = [&session]() -> Result<std::shared_ptr<PortalSession>> { return std::exchange(session, nullptr); };
  wayland.pw_start = [&started](int, std::uint32_t, std::uint32_t, std::uint32_t, FrameSink,
                                std::shared_ptr<void>) -> Result<CaptureHandle> {
    started = true;
    return fail("started");
  };
  auto handle = wayland_capture_start(0, 30, 1920, std::make_shared<FrameSinkFn>([](I420Frame) {}), wayland);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message, kPortalNoStream);
  EXPECT_FALSE(started);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace pontra::capture
