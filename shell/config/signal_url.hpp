#pragma once

// The signalling server's address: the encryption check applied to every stored or newly entered address, and the
// choice between the built-in primary server and its fallback when the primary cannot be reached.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pontra::config {

// "wss://" on the product's web host with the path "/ws": the address of a new installation.
std::string primary_signal_url();
// "wss://" on the maker's web host with the path "/remote/ws".
std::string fallback_signal_url();

// True for "wss://" (any ASCII case) with a non-empty authority, and for plain "ws://" only towards this computer
// (host localhost, 127.0.0.1 or [::1], no user information). Leading and trailing white space is ignored.
bool is_wss_url(std::string_view url);

struct ProbeOptions {
  std::uint16_t port = 443;
  // Per connection attempt; at most two resolved addresses are tried.
  std::chrono::milliseconds timeout = std::chrono::seconds(3);
};

// Whether a TCP connection to the host of a "wss://" address opens on `options.port`. Nothing is sent; every
// failure (not "wss://", resolution, refused, timed out) answers false without logging. Blocks for up to
// one name resolution and two attempts.
bool probe_signal_host(std::string_view url, const ProbeOptions& options = {});

// The two built-in addresses `choose_signal_url` decides between; replaceable so tests probe loopback listeners.
struct SignalChoice {
  std::string primary = primary_signal_url();
  std::string fallback = fallback_signal_url();
  ProbeOptions probe;
};

// The address to connect to for the configured one. Anything but the primary address, byte for byte, comes back
// unchanged and is never probed. For the primary: the primary when it answers, else the fallback when that
// answers (with a warning), else the primary. The setting itself is not changed. Blocks for several seconds in
// the worst case.
std::string choose_signal_url(std::string_view configured, const SignalChoice& choice = {});

}  // namespace pontra::config
