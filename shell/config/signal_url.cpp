#include "shell/config/signal_url.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "appconfig/hosts.hpp"
#include "engine/log/log.hpp"
#include "engine/util/text.hpp"

namespace pontra::config {
namespace {

constexpr std::string_view kSignalUrlTarget = "app";

// The characters after the scheme up to the first "/", "?" or "#".
std::string_view authority_after(std::string_view url, std::size_t scheme_len) {
  std::string_view rest = url.substr(scheme_len);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The host of a "wss://" address as the probe and the warning line see it: everything up to the first "/".
std::string_view probe_host(std::string_view url) {
  if (url.starts_with("wss://")) url.remove_prefix(6);
  return url.substr(0, url.find('/'));
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const noexcept { ::freeaddrinfo(a); }
};

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

bool connect_within(const addrinfo& ai, std::chrono::milliseconds timeout) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

}  // namespace

std::string primary_signal_url() { return "wss://" + std::string(appconfig::product_host()) + "/ws"; }
std::string fallback_signal_url() { return "wss://" + std::string(appconfig::maker_host()) + "/remote/ws"; }

bool is_wss_url(std::string_view url) {
  const std::string_view s = util::trim(url);
  if (util::starts_with_ascii_ci(s, "wss://")) return !authority_after(s, 6).empty();
  if (!util::starts_with_ascii_ci(s, "ws://")) return false;

  const std::string_view authority = authority_after(s, 5);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (authority.front() == '[') {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  const std::string lower = util::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

bool probe_signal_host(std::string_view url, const ProbeOptions& options) {
  if (!url.starts_with("wss://")) return false;
  const std::string host(probe_host(url));
  if (host.empty()) return false;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  int tried = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr && tried < 2; ai = ai->ai_next, ++tried) {
    if (connect_within(*ai, options.timeout)) return true;
  }
  return false;
}

std::string choose_signal_url(std::string_view configured, const SignalChoice& choice) {
  if (configured != choice.primary) return std::string(configured);
  if (probe_signal_host(choice.primary, choice.probe)) return choice.primary;
  if (!probe_signal_host(choice.fallback, choice.probe)) return choice.primary;
  log::warn(kSignalUrlTarget, "{} nieosiągalne, łączę przez {}", probe_host(choice.primary), probe_host(choice.fallback));
  return choice.fallback;
}

}  // namespace pontra::config
