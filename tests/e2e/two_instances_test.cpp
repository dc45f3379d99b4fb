// The whole road of a session between two instances of the program on one computer: one local signalling server
// over ws://, a host with the test window on its 1920×1080 screen, a viewer on a 1600×900 screen. The viewer's main
// page connects to the host's ID, the host's consent window admits it, the picture arrives in the viewer page, a
// click and keys typed on the viewer's display land in the host's test window, chat goes both ways, and a session
// ends from either side.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cmath>
#include <cstdlib>

#include "e2e/session_pair.hpp"
#include "e2e/xtest.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

// X key codes of the standard keyboard map: a, b, 1 and Return.
constexpr std::uint8_t kKeys[] = {38, 56, 10, 36};

class TwoInstances : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  std::vector<std::uint8_t> key_presses() {
    std::vector<std::uint8_t> out;
    for (const XInputEvent& e : window_->take(window_->conn()))
      if (e.type == XCB_KEY_PRESS) out.push_back(e.detail);
    return out;
  }
};

TEST_F(TwoInstances, SessionRunsEndToEndAndEndsFromEitherSide) {
  // Both take the distribution's codec library as an installed program does: ready, and no banner for it.
  for (Instance* side : {host_.get(), viewer_.get()}) {
    EXPECT_TRUE(side->wait_true("main", R"JS(
      const bridge = await import("/assets/bridge.js");
      return (await bridge.invoke("rtc_bridge_ready")) === true && !document.getElementById("codec-banner");)JS",
                                30s))
        << side->diagnostics();
  }
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  const auto box = wait_picture("e2e-viewer-live");
  ASSERT_TRUE(box) << "the host's picture did not show in the viewer" << host_->diagnostics()
                   << viewer_->diagnostics();

  // A click at a quarter of the picture lands at a quarter of the host's screen.
  EXPECT_TRUE(click_picture(0.25, 0.25)) << "no click arrived";
  const auto [px, py] = window_->pointer(window_->conn());
  EXPECT_LE(std::abs(px - 480), 2) << px;
  EXPECT_LE(std::abs(py - 270), 2) << py;

  // Keys typed on the viewer's display arrive as the same keys.
  XTest xtest(viewer_->world().display());
  ASSERT_TRUE(xtest.ok());
  window_->focus();
  for (const std::uint8_t k : kKeys) xtest.key(k);
  std::vector<std::uint8_t> presses;
  EXPECT_TRUE(eventually([&] {
    for (const std::uint8_t k : key_presses()) presses.push_back(k);
    return presses.size() >= std::size(kKeys);
  }, 30s));
  for (const std::uint8_t k : key_presses()) presses.push_back(k);
  EXPECT_EQ(presses, std::vector<std::uint8_t>(std::begin(kKeys), std::end(kKeys)));

  // Chat both ways.
  ASSERT_TRUE(viewer_->eval(viewer_label_, R"JS(
    if (!document.querySelector("aside.chat")) {
      document.querySelector("header.toolbar button[data-role=chat]").click();
    }
    return true;)JS"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('aside.chat input');", 10s));
  ASSERT_TRUE(viewer_->eval(viewer_label_, R"JS(
    document.querySelector("aside.chat input").value = "Dzień dobry";
    document.querySelector("aside.chat form").requestSubmit();
    return true;)JS"));
  EXPECT_TRUE(host_->wait_true(accept_label_,
                               "return document.getElementById('chat-log')?.textContent.includes('Dzień dobry');", 30s))
      << "the viewer's line did not reach the host";
  ASSERT_TRUE(host_->eval(accept_label_, R"JS(
    const input = document.getElementById("chat-input");
    input.value = "Witam";
    input.dispatchEvent(new Event("input"));
    document.getElementById("chat-send").click();
    return true;)JS"));
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('aside.chat .lines')?.textContent.includes('Witam');",
                                 30s))
      << "the host's line did not reach the viewer";
  host_->snapshot(accept_label_, "e2e-host-drawer");

  // The viewer ends the first session: the host's drawer shows the end and the session is gone.
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('header.toolbar button.danger').click(); return true;"));
  EXPECT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('ended-title');", 30s));
  const auto session = host_->eval(accept_label_, R"JS(
    const bridge = await import("/assets/bridge.js");
    return await bridge.invoke("get_session", { session: new URLSearchParams(location.search).get("session") });)JS");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_null()) << json::write(*session);
  host_->snapshot(accept_label_, "e2e-host-ended");

  // A second session, ended by the host: the viewer shows the host's end.
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(true));
  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('end');", 30s));
  ASSERT_TRUE(host_->eval(accept_label_, "document.getElementById('end').click(); return true;"));
  // The host ends with the code "closed": the viewer shows an ended session, not a lost connection.
  EXPECT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'ended';", 30s))
      << page_text(*viewer_, viewer_label_);
  const auto lost = viewer_->eval(viewer_label_, R"JS(
    return document.querySelector(".card .reason")?.textContent ?? null;)JS");
  ASSERT_TRUE(lost);
  EXPECT_EQ(json::write(*lost), quoted("The person at the computer ended the session."))
      << "the viewer did not show the host's end";
  EXPECT_TRUE(host_->running()) << host_->diagnostics();
  EXPECT_TRUE(viewer_->running()) << viewer_->diagnostics();
}

}  // namespace
}  // namespace pontra::test
