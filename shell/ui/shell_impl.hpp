#pragma once

// Internal to the shell: the state behind `Shell` and one window. Includes the toolkit headers, so only the
// shell's own sources include it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/ui/page_http.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::ui {

struct ShellWindow {
  Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by the toolkit as a toplevel
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;  // our reference
  GCancellable* cancellable = nullptr;      // our reference; cancelled when the window goes
  bool click_through = false;
  // The least size, in logical pixels, the person may resize the window to; a smaller size the program sets lowers
  // it for that while.
  std::optional<std::pair<int, int>> min_size;
  // Events wait here until the page's document is committed and then reach it in order: a script run earlier
  // would run in the document that is being replaced, and the event would be lost.
  bool page_loaded = false;
  std::vector<std::pair<std::string, std::string>> held_events;  // event name, payload
  std::size_t dropped_events = 0;
  // The file drag over the page: its context (compared only, never used after the drag), whether the page was
  // told it entered, with which paths, and whether its drop has begun.
  GdkDragContext* drag = nullptr;
  bool drag_entered = false;
  bool drag_dropping = false;
  std::vector<std::string> drag_paths;
  // The page process's last unasked end, and the native message shown in place of the view after a second one
  // (the window holds a reference to the view meanwhile).
  std::optional<std::chrono::steady_clock::time_point> crashed_at;
  GtkWidget* crash_notice = nullptr;
  // How often the toolkit has drawn the view: once for each picture of the page the web engine hands over, so it
  // tells how many of the page's pictures reached the screen.
  std::uint64_t paints = 0;

  ~ShellWindow();
};

struct Shell::Impl {
  Shell* shell = nullptr;
  ShellOptions options;
  WebKitWebContext* web_context = nullptr;
  WebKitUserScript* relay = nullptr;
  CommandTable commands;
  std::unique_ptr<PageHttp> http;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  // Work posted from other threads holds this token and does nothing once it is cleared.
  std::shared_ptr<Impl*> token = std::make_shared<Impl*>(this);
  bool closing = false;
  // The language of the program's pages as they last set it, for the shell's own texts ("pl" or another).
  std::string page_lang = "pl";

  ~Impl();
  const appconfig::AppContext& context() const { return *options.context; }
  ShellWindow* find(std::string_view label) const;
  Result<ShellWindow*> require(std::string_view label) const;
  void forget(ShellWindow* w);
  void handle_call(ShellWindow& w, std::string_view text, std::shared_ptr<ReplySink> sink);
  void deliver_event(std::string_view label, const std::string& event, const std::string& payload);
};

// Whether `uri` is one of the program's own pages.
bool is_page_uri(std::string_view uri) noexcept;

// Sets a window's input shape: empty while it lets clicks through, the whole window otherwise.
void apply_input_shape(ShellWindow& w);

// The shell's built-in operations ("plugin:window|set_size", ...), called after the access check allowed them.
void run_builtin(Shell& shell, const appconfig::AccessPolicy& access, const Invocation& call,
                 const std::vector<std::uint64_t>& scopes, Responder responder);

}  // namespace pontra::ui
