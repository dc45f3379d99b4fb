// pontra-test-signal: the local signalling server as a program, for manual and end-to-end runs.
//
//   pontra-test-signal [--ws-port N] [--wss-port N] [--no-ws] [--no-wss] [--ca FILE]
//
// Listens on 127.0.0.1, prints its signalling addresses (ending in "/ws", as the program's settings need them) and
// the service key's ID and public key, writes the test authority's certificate to FILE when asked, prints one line
// per registration ("registered <role> <ID> <name>") and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "support/signal_server.hpp"

namespace {

bool parse_port(const char* text, std::uint16_t& out) {
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A client's text on one line of its own: control characters become "?".
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: pontra-test-signal [--ws-port N] [--wss-port N] [--no-ws] [--no-wss] [--ca FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pontra::test::SignalServerOptions options;
  options.on_register = [](std::string_view role, std::string_view id, std::string_view name) {
    std::printf("registered %s %s %s\n", printable(role).c_str(), printable(id).c_str(), printable(name).c_str());
    std::fflush(stdout);
  };
  const char* ca_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const bool has_value = i + 1 < argc;
    if (arg == "--ws-port" && has_value) {
      if (!parse_port(argv[++i], options.ws_port)) return usage();
    } else if (arg == "--wss-port" && has_value) {
      if (!parse_port(argv[++i], options.wss_port)) return usage();
    } else if (arg == "--no-ws") {
      options.plain = false;
    } else if (arg == "--no-wss") {
      options.tls = false;
    } else if (arg == "--ca" && has_value) {
      ca_file = argv[++i];
    } else {
      return usage();
    }
  }

  // Block the stop signals before the server's thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    pontra::test::SignalServer server(std::move(options));
    if (ca_file != nullptr) {
      std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
      out << server.ca_pem();
      if (!out) {
        std::fprintf(stderr, "pontra-test-signal: cannot write %s\n", ca_file);
        return 1;
      }
    }
    // The signalling address as the program's settings take it: the service's HTTP API is found beside its
    // final "/ws" (the server takes the upgrade on any path).
    if (server.ws_port() != 0) std::printf("ws %sws\n", server.ws_url().c_str());
    if (server.wss_port() != 0) std::printf("wss %sws\n", server.wss_url().c_str());
    std::printf("service-key %s %s\n", server.service_kid().c_str(), server.service_key().public_key_text().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pontra-test-signal: %s\n", e.what());
    return 1;
  }
  return 0;
}
