#pragma once

// Two instances of the program in a session, for end-to-end tests and the session benchmark: one local
// signalling server over ws://, a host on a 1920×1080 screen (unless chosen) showing the test window, and a viewer.
// The viewer's main page connects to the host's ID and the host accepts in its consent window.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/instance.hpp"
#include "support/signal_server.hpp"
#include "support/x11_event_window.hpp"

namespace pontra::test {

inline constexpr unsigned kHostW = 1920, kHostH = 1080;
inline constexpr const char* kHostName = "Recepcja";
inline constexpr const char* kViewerName = "Serwis";

// The picture inside the viewer's canvas (letterboxed), in page pixels.
struct PictureBox {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PictureBox&) const = default;
};

// A text as a JSON string literal, for scripts.
std::string quoted(const std::string& s);
// A script for `wait_true`: clicks the element of `selector` once it is there, enabled and settled (a consent
// button ignores clicks for a moment after it appeared or moved); whether it was clicked.
std::string click_when_settled(const std::string& selector);
// What a page shows, for failure messages.
std::string page_text(Instance& app, const std::string& label);

// The test picture as an X server shows it over a box of its root window: whether its four colour bars are there,
// and the counter its blocks spell (none where they cannot be read, as over a black or torn picture).
struct ScreenPicture {
  bool bars = false;
  std::optional<std::uint16_t> counter;
};
// Reads the box (root coordinates) from the X server of `display` with GetImage, as a person's eyes would see it;
// none when the server cannot be reached.
std::optional<ScreenPicture> read_screen_picture(const std::string& display, const PictureBox& box);

// A script for the viewer page: from then on every new counter value that a drawn frame's Y plane carries (read as
// read_counter in support/x11_event_window.hpp reads it) goes to `window.__counterLog` as [value, epoch ms].
extern const std::string kCounterObserver;
// The counter of a Y plane as a script's function expression `(y, width, height) => value`, -1 where none is read.
extern const char* const kCounterReader;

struct PairOptions {
  unsigned host_w = kHostW, host_h = kHostH;  // the host's screen
  unsigned viewer_w = 1600, viewer_h = 900;
  std::optional<json::Value> turn;  // the relay configuration the server hands out; the server's default when none
  bool host_force_relay = false;    // the host's "always through the relay" setting
  // Variables for each program (a sound server of its own, for one).
  std::vector<std::pair<std::string, std::string>> host_env, viewer_env;
  bool clip_sync = false;         // both sides' clipboard setting
  bool scam_warning_seen = true;  // false: the host's first Accept shows the warning against scammers
  // Permissions ticked on the consent card beside its preset before Accept ("files_browse", ...).
  std::vector<std::string> grant;
};

class SessionPair {
 public:
  // Starts the server and both instances and waits for the host's registration and the viewer's main page.
  void start(PairOptions options = {});
  std::string host_id();
  // The viewer connects (from its main page the first time, with the ended viewer's reconnect button after) and
  // the host accepts in a new consent window; the viewer page is live then.
  void connect_and_accept(bool reconnect);
  // The picture's box once the host's picture (its colour bars) shows in the viewer's snapshot `screen`.
  std::optional<PictureBox> wait_picture(const std::string& screen);
  // Where the picture lies in the viewer's page now, once two readings 200 ms apart agree (the page's bars and
  // notices may still move it after it first showed).
  std::optional<PictureBox> settled_picture();
  std::optional<AppWindowInfo> viewer_window();
  // Where the picture lies on the viewer's X screen (root coordinates), once it has settled in the page.
  std::optional<PictureBox> picture_on_screen();
  // Paints the host's test picture with `counter` until the viewer's X display shows it, within the limit.
  bool screen_shows(std::uint16_t counter, const PictureBox& on_screen,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs a script in the viewer's session window until it is true.
  bool viewer_true(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Clicks the element of the viewer's session window once it is there and enabled.
  void viewer_click(const std::string& selector);
  // A click of the viewer's display at this fraction of the picture (xtest on the viewer's screen); true once the
  // host's test window got the button's release.
  bool click_picture(double fx, double fy);
  // The host's consent window shows a question of `kind` whose words hold `words`; its Allow is clicked there, and
  // the question goes.
  void allow_at_host(const std::string& kind, const std::string& words);
  // The host's main window on its Security tab, with its lists read afresh.
  void host_security();
  // Sets the unattended password in the host's Security tab, as the person types it twice; the page keeps nothing
  // of it.
  void set_password(const std::string& pw);

 protected:
  std::mutex mu_;
  std::map<std::string, std::string> ids_;
  std::unique_ptr<SignalServer> server_;
  std::unique_ptr<Instance> host_;
  std::unique_ptr<X11EventWindow> window_;
  std::unique_ptr<Instance> viewer_;
  std::string viewer_label_;
  std::string accept_label_;
  std::vector<std::string> seen_accept_;
  std::vector<std::string> grant_;
};

}  // namespace pontra::test
