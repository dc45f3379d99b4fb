// pontra-test-app: the desktop program for end-to-end runs against a local signalling server.
//
//   pontra-test-app [--test-ca FILE] [--test-control PATH] [--test-title TEXT]
//                   [--test-stun URL] [--test-updater URL] [--test-signal-probe PORT] [arguments...]
//
// "--test-ca FILE" makes the host service's connections to the service trust the authority in that PEM file
// instead of the public ones. "--test-title TEXT" adds " · TEXT" to every window's title, so that two instances on
// one screen can be told apart. "--test-control PATH" serves the control socket of test_control.hpp at PATH,
// through which a test runs scripts in the windows' pages, lists the windows and takes snapshots of them.
// "--test-stun URL" (repeatable) is the STUN server the host offers instead of the built-in public one, so that a
// session's address gathering stays on this machine. "--test-updater URL" (repeatable) is a release endpoint, also
// read for the release notes, trusted like the service; without one the updater has no endpoints and no schedule.
// "--test-signal-probe PORT" makes the built-in signalling addresses "wss://127.0.0.1/ws" and
// "wss://127.0.0.1/remote/ws", probed on that port of this machine with a 20-second limit per attempt, so that a
// test can hold a start on servers that do not answer.
// Only this test program knows these options; the application has no such way in. Everything after them goes to
// the program as given.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/entry.hpp"
#include "shell/app/test_control.hpp"
#include "shell/ui/shell.hpp"

namespace {

// Keeps the suffix on every window's title; pages and the program may set titles at any time.
void keep_title_suffix(pontra::ui::Shell& shell, std::string suffix) {
  struct Keep {
    pontra::ui::Shell* shell;
    std::string suffix;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 500,
      [](gpointer data) -> gboolean {
        auto* k = static_cast<Keep*>(data);
        for (const std::string& label : k->shell->window_labels()) {
          const std::string title = k->shell->title(label).value_or("");
          if (!title.ends_with(k->suffix)) (void)k->shell->set_title(label, title + k->suffix);
        }
        return G_SOURCE_CONTINUE;
      },
      new Keep{&shell, " \u00b7 " + std::move(suffix)}, [](gpointer data) { delete static_cast<Keep*>(data); });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  pontra::app::EntryOptions options;
  std::string control;
  std::string title;
  std::vector<std::string> updater_urls;
  while (args.size() >= 3) {
    const std::string_view option = args[1];
    if (option == "--test-ca") {
      std::ifstream in(args[2], std::ios::binary);
      std::stringstream pem;
      pem << in.rdbuf();
      options.anchors.pem = pem.str();
      if (options.anchors.pem.empty()) return 99;
    } else if (option == "--test-control") {
      control = args[2];
    } else if (option == "--test-stun") {
      options.stun_servers.emplace_back(args[2]);
    } else if (option == "--test-updater") {
      updater_urls.emplace_back(args[2]);
    } else if (option == "--test-signal-probe") {
      options.signal_choice.primary = "wss://127.0.0.1/ws";
      options.signal_choice.fallback = "wss://127.0.0.1/remote/ws";
      options.signal_choice.probe.port = static_cast<std::uint16_t>(std::strtoul(args[2], nullptr, 10));
      options.signal_choice.probe.timeout = std::chrono::seconds(20);
    } else if (option == "--test-title") {
      title = args[2];
    } else {
      break;
    }
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  options.updater = pontra::updater::UpdaterOptions::off();
  if (!updater_urls.empty()) {
    options.updater->schedule = true;
    options.updater->endpoints = updater_urls;
    options.updater->notes_urls = updater_urls;
    options.updater->anchors = options.anchors;
  }
  if (!control.empty() || !title.empty()) {
    options.on_shell = [control, title](pontra::ui::Shell& shell) {
      if (!title.empty()) keep_title_suffix(shell, title);
      if (control.empty()) return;
      if (auto started = pontra::test::start_test_control(shell, control); !started) {
        std::fprintf(stderr, "test control: %s\n", started.error().message.c_str());
        std::_Exit(98);
      }
    };
  }
  const int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  pontra::app::main_entry(count, args.data(), std::move(options));
}
