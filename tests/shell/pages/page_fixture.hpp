#pragma once

// The program's pages in real web views under Xvfb, over a scripted command table: each command answers a
// scripted value or error, at once or after a delay, and records its calls. Events go to the pages, the DOM is
// read with scripts, keys are real XTEST presses, and each screen can be written out as a PNG.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/x11_state.hpp"
#include "shell/ui/shell_fixture.hpp"

// The image surface of the drawing library, declared here without its header.
typedef struct _cairo_surface cairo_surface_t;

namespace pontra::test {

class PageTest : public ShellTest {
 public:
  // One X server and toolkit for every test suite of the process: the toolkit cannot start twice.
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  static void start_display() { ShellTest::SetUpTestSuite(); }
  static void stop_display() { ShellTest::TearDownTestSuite(); }

 protected:
  struct Call {
    std::string window;
    json::Value args;
  };

  void SetUp() override;
  void TearDown() override;

  // The command answers `value_json` (a JSON text), after `delay` when given.
  void answer(const std::string& command, std::string value_json,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The command fails with `error`, after `delay` when given.
  void refuse(const std::string& command, std::string error,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The command's answer depends on its arguments: a JSON text, or the error when `ok` is false.
  struct Reply {
    bool ok;
    std::string text;
  };
  void respond(const std::string& command, std::function<Reply(const json::Value& args)> reply);
  // The calls a scripted command received, in order.
  std::vector<Call> calls(const std::string& command) const;
  std::size_t call_count(const std::string& command) const { return calls(command).size(); }
  // Waits until the command was called `n` times.
  bool wait_calls(const std::string& command, std::size_t n = 1);

  // Opens a window on a page of the program and waits until `ready` (a script expression) holds.
  void open_page(const std::string& label, const std::string& page, const std::string& ready, int width = 900,
                 int height = 700);
  // The same with the window's whole definition (transparent, undecorated, ...).
  void open_window(const ui::WindowSetup& setup, const std::string& ready);
  // The value of a script expression in the page, as text ("" for null or undefined).
  std::string js(const std::string& label, const std::string& expression);
  // Waits until a script expression is true.
  bool wait_js(const std::string& label, const std::string& expression,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string text(const std::string& label, const std::string& selector);
  // Clicks the element once it has settled: a consent button ignores clicks for a moment after it appeared or moved.
  bool click_settled(const std::string& label, const std::string& selector);
  void emit(const std::string& label, const std::string& event, const std::string& payload_json);

  // Real key presses to the window, which gets the X input focus first. `code` is a Linux key code.
  void focus_window(const std::string& label);
  void press(std::uint16_t code, bool shift = false);
  // A key pressed while `modifier` (a Linux key code such as kCtrl) is held.
  void chord(std::uint16_t modifier, std::uint16_t code);
  void type(const std::string& text);

  // Writes the visible page to <build>/test/screens/<name>.png.
  void snapshot(const std::string& label, const std::string& name);
  // The same for a transparent window, laid over a painted stand-in for a desktop as a person would see it.
  void snapshot_over_desktop(const std::string& label, const std::string& name);
  // Writes what the X server shows of the window `label` (read from the screen, not from the web view) to
  // <build>/test/screens/<name>.png, once the page has been drawn since the call.
  void screen_snapshot(const std::string& label, const std::string& name);

  // The visible page's pixels: straight (not premultiplied) colour and alpha.
  struct Pixel {
    int r = 0, g = 0, b = 0, a = 0;
  };
  struct Shot {
    int width = 0, height = 0;
    std::vector<Pixel> pixels;
    Pixel at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * width + x); }
  };
  Shot shot(const std::string& label);

  static constexpr std::uint16_t kEsc = 1, kTab = 15, kEnter = 28, kShift = 42, kSpace = 57, kCtrl = 29, kUp = 103,
                                 kDown = 108;

 private:
  struct Script {
    bool ok = true;
    std::string value;
    std::chrono::milliseconds delay{0};
    std::function<Reply(const json::Value& args)> reply;
  };
  void ensure_command(const std::string& command);
  // The visible part of the page in `label` as an image surface the caller destroys, or null.
  cairo_surface_t* page_surface(const std::string& label, bool transparent);

  std::map<std::string, Script> scripts_;
  std::map<std::string, std::vector<Call>> calls_;
  std::vector<unsigned> timers_;
  std::unique_ptr<capture::X11State> x11_;
};

}  // namespace pontra::test
