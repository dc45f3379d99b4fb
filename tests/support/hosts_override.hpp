#pragma once

// Runs a piece of a test in a child process that sees its own /etc/hosts (bound over the real one in a private
// mount namespace), so a client's real resolver meets a given address order without touching the machine's file.

#include <functional>
#include <string>
#include <string_view>

namespace pontra::test {

// Debian's standard lines for this computer: "localhost" is 127.0.0.1 and ::1, and the resolver puts ::1 first.
inline constexpr std::string_view kStandardLoopbackHosts =
    "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n";

struct HostsRun {
  bool ran = false;     // false: no namespace could be made here (the reason is in `failure`); skip the test
  std::string failure;  // what `body` returned; empty when it passed
};

// Forks, binds a file holding `hosts` over /etc/hosts in the child and calls `body` there; `body` returns an empty
// text when its checks hold, else what failed. The child is also refused (ran = false) when "localhost" does not
// then resolve to ::1 first, so a test never passes without meeting that order. Waits for the child.
// Call it while the process has a single thread (a test program's only test, before it starts any server): a
// child forked beside other threads can inherit a lock one of them held, and hang on it.
HostsRun run_with_hosts(std::string_view hosts, const std::function<std::string()>& body);

}  // namespace pontra::test
