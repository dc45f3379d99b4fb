// The environment a switch to another account leaves for the reload child: that account's runtime folder and
// session bus when they exist, nothing of the caller's session otherwise.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "shell/cli/system.hpp"
#include "support/temp_dir.hpp"

namespace pontra::cli {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

class SessionEnv : public ::testing::Test {
 protected:
  SessionEnv() : saved_runtime_(env("XDG_RUNTIME_DIR")), saved_bus_(env("DBUS_SESSION_BUS_ADDRESS")) {}
  ~SessionEnv() override {
    for (const auto& [name, value] :
         {std::pair{"XDG_RUNTIME_DIR", saved_runtime_}, std::pair{"DBUS_SESSION_BUS_ADDRESS", saved_bus_}}) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    if (socket_ >= 0) ::close(socket_);
  }
  // A listening socket at `path`, as a session bus leaves one.
  void listen_at(const std::filesystem::path& path) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(socket_, 1), 0);
  }

  test::TempDir root_;
  const uid_t uid_ = 4242;
  std::optional<std::string> saved_runtime_, saved_bus_;
  int socket_ = -1;
};

TEST_F(SessionEnv, TheAccountsFolderAndBusReplaceTheCallers) {
  const std::filesystem::path runtime = root_ / "4242";
  std::filesystem::create_directories(runtime);
  listen_at(runtime / "bus");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
  join_user_session(uid_, root_.path());
  EXPECT_EQ(env("XDG_RUNTIME_DIR"), runtime.string());
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + dbus_escaped(runtime.string() + "/bus"));
}

TEST_F(SessionEnv, WhatTheAccountLacksIsRemoved) {
  struct Case {
    bool folder;
    bool bus_file;  // a plain file where the socket would be
    bool runtime_set;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, true}}) {
    std::filesystem::remove_all(root_ / "4242");
    if (c.folder) std::filesystem::create_directories(root_ / "4242");
    if (c.bus_file) test::put(root_ / "4242" / "bus", "not a socket");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
    join_user_session(uid_, root_.path());
    EXPECT_EQ(env("XDG_RUNTIME_DIR").has_value(), c.runtime_set) << c.folder << c.bus_file;
    EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), std::nullopt) << c.folder << c.bus_file;
  }
}

TEST(DbusAddress, ValuesAreEscapedAsAddressesWant) {
  EXPECT_EQ(dbus_escaped("/run/user/1000/bus"), "/run/user/1000/bus");
  EXPECT_EQ(dbus_escaped("/tmp/a b,c=d;e%"), "/tmp/a%20b%2cc%3dd%3be%25");
  EXPECT_EQ(dbus_escaped("/x/\xc5\x82"), "/x/%c5%82");
  EXPECT_EQ(dbus_escaped("A-z_0.9*\\"), "A-z_0.9*\\");
}

}  // namespace
}  // namespace pontra::cli
