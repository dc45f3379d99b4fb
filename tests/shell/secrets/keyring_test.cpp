// Secrets through a real desktop keyring: a dbus-daemon of the test's own (no service activation, so nothing
// outside the test is started) and a gnome-keyring-daemon with its home in the test's folder. Stub programs stand
// in for secret-tool only for what the real one cannot show: a hang, bytes that are not UTF-8, a bare line feed.

#include "shell/secrets/keyring.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "engine/util/child_process.hpp"
#include "engine/util/run_program.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::secrets {
namespace {

using namespace std::chrono_literals;

using ::pontra::test::slurp;
using ::pontra::test::put;

// A message bus that serves only what the test starts on it.
class Bus {
 public:
  explicit Bus(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    put(dir / "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + dir.string() +
                              "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    util::ChildSpec spec;
    spec.argv = {"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (dir / "bus.conf").string()};
    spec.out = util::ChildStdio::pipe;
    auto started = util::ChildProcess::start(spec);
    if (!started) return;
    daemon_ = std::make_unique<util::ChildProcess>(std::move(*started));
    std::string line;
    char c;
    while (::read(daemon_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    address_ = line;
  }
  const std::string& address() const { return address_; }
  bool has_owner(const std::string& name) const {
    util::RunSpec spec;
    spec.argv = {"dbus-send",
                 "--bus=" + address_,
                 "--print-reply",
                 "--dest=org.freedesktop.DBus",
                 "/",
                 "org.freedesktop.DBus.NameHasOwner",
                 "string:" + name};
    spec.deadline = 2s;
    auto out = util::run_program(spec);
    return out && out->out.find("boolean true") != std::string::npos;
  }

 private:
  std::unique_ptr<util::ChildProcess> daemon_;
  std::string address_;
};

// gnome-keyring-daemon on `bus`, its keyrings under `home`; unlocked with a test password, or locked.
class KeyringDaemon {
 public:
  KeyringDaemon(const Bus& bus, const std::filesystem::path& home, bool unlocked) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    util::ChildSpec spec;
    spec.argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlocked) spec.argv.push_back("--unlock");
    spec.env_set = {{"HOME", home.string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_RUNTIME_DIR", (home / "run").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    spec.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    spec.in = unlocked ? util::ChildStdio::pipe : util::ChildStdio::null;
    spec.err = util::ChildStdio::null;
    spec.out = util::ChildStdio::null;
    auto started = util::ChildProcess::start(spec);
    if (!started) return;
    process_ = std::make_unique<util::ChildProcess>(std::move(*started));
    if (unlocked) {
      (void)!::write(process_->stdin_pipe().get(), "test-password", 13);
      process_->stdin_pipe().reset();
    }
    ready_ = test::eventually([&] { return bus.has_owner("org.freedesktop.secrets"); }, 15s);
  }
  bool ready() const { return ready_; }
  void stop() {
    if (process_) process_->kill();
  }

 private:
  std::unique_ptr<util::ChildProcess> process_;
  bool ready_ = false;
};

class KeyringTest : public ::testing::Test {
 protected:
  KeyringTest() : bus(tmp / "bus") {
    place.files = SecretFiles{tmp / "app", "pontra-test", Binding{tmp / "machine-id", 1000}};
    place.keyring.bus_address = bus.address();
    put(tmp / "machine-id", "abc\n");
  }
  KeyringEntry entry(std::string_view name) const { return *keyring_entry(place.files.scope, name); }
  Store file_store() const { return *read_secrets_file(place.files); }

  test::TempDir tmp;
  Bus bus;
  SecretPlace place;
};

TEST_F(KeyringTest, RealKeyring) {
  ASSERT_FALSE(bus.address().empty());
  KeyringDaemon daemon(bus, tmp / "home", true);
  ASSERT_TRUE(daemon.ready());

  ASSERT_TRUE(write_secrets_file(place.files, Store{{"account", "old"}, {"other", "x"}}));
  ASSERT_TRUE(keyring_store(place, entry("account"), R"({"email":"a@b.c"})"));
  EXPECT_EQ(*keyring_lookup(place, entry("account")), R"({"email":"a@b.c"})");
  EXPECT_EQ(file_store(), (Store{{"other", "x"}}));

  ASSERT_TRUE(keyring_store(place, entry("pw_host"), "secret\n\r\n"));
  EXPECT_EQ(*keyring_lookup(place, entry("pw_host")), "secret");

  // Long values: the keyring would keep a cut copy, so they go whole to the file.
  const std::string long_value(10'000, 'L');
  ASSERT_TRUE(keyring_store(place, entry("book_sealed"), long_value));
  EXPECT_EQ(*keyring_lookup(place, entry("book_sealed")), long_value);
  EXPECT_EQ(file_store().at("book_sealed"), long_value);
  ASSERT_TRUE(keyring_store(place, entry("book_sealed"), "short"));
  EXPECT_EQ(*keyring_lookup(place, entry("book_sealed")), "short");
  ASSERT_TRUE(keyring_store(place, entry("book_sealed"), long_value));
  EXPECT_EQ(*keyring_lookup(place, entry("book_sealed")), long_value);

  ASSERT_TRUE(keyring_clear(place, entry("pw_host")));
  EXPECT_EQ(*keyring_lookup(place, entry("pw_host")), std::nullopt);
  EXPECT_TRUE(keyring_clear(place, entry("never_there")));

  // Without the daemon, a keyring-only secret is gone and a write goes to the file.
  daemon.stop();
  EXPECT_EQ(*keyring_lookup(place, entry("account")), std::nullopt);
  ASSERT_TRUE(keyring_store(place, entry("account"), "filed"));
  EXPECT_EQ(file_store().at("account"), "filed");
  EXPECT_EQ(*keyring_lookup(place, entry("account")), "filed");
}

TEST_F(KeyringTest, LockedKeyringFallsBackAtOnce) {
  ASSERT_FALSE(bus.address().empty());
  KeyringDaemon daemon(bus, tmp / "home", false);
  ASSERT_TRUE(daemon.ready());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(keyring_store(place, entry("trusted"), "t"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(file_store().at("trusted"), "t");
  EXPECT_EQ(*keyring_lookup(place, entry("trusted")), "t");
}

// A stub secret-tool: records its process ID and arguments in `starts`, then runs `body`.
std::string write_stub(const std::filesystem::path& dir, std::string_view body) {
  std::filesystem::path path = dir / "secret-tool";
  put(path, "#!/bin/sh\necho \"$$ $*\" >> " + (dir / "starts").string() + "\n" + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST_F(KeyringTest, HangingProgramIsKilled) {
  place.keyring.program = write_stub(tmp.path(), "exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(keyring_store(place, entry("unatt_pw_1"), "v"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(file_store().at("unatt_pw_1"), "v");
  std::istringstream starts(slurp(tmp / "starts"));
  pid_t pid = 0;
  starts >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(KeyringTest, StubOutputs) {
  ASSERT_TRUE(write_secrets_file(place.files, Store{{"name", "from-file"}}));
  place.keyring.program = write_stub(tmp.path(), "printf 'a\\377\\376b\\n'");
  EXPECT_EQ(*keyring_lookup(place, entry("name")),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  place.keyring.program = write_stub(tmp.path(), "printf '\\n'");
  EXPECT_EQ(*keyring_lookup(place, entry("name")), "from-file");
  place.keyring.program = write_stub(tmp.path(), "printf 'value'; exit 1");
  EXPECT_EQ(*keyring_lookup(place, entry("name")), "from-file");
  // A stub that writes more than a pipe holds and exits: read while it runs.
  place.keyring.program = write_stub(tmp.path(), "head -c 300000 /dev/zero | tr '\\0' 'z'");
  EXPECT_EQ(keyring_lookup(place, entry("name"))->value_or("").size(), 300'000u);

  std::filesystem::remove(tmp / "starts");
  place.keyring.bus_address.clear();
  ASSERT_TRUE(keyring_store(place, entry("name"), "v2"));
  EXPECT_EQ(*keyring_lookup(place, entry("name")), "v2");
  ASSERT_TRUE(keyring_clear(place, entry("name")));
  EXPECT_FALSE(std::filesystem::exists(tmp / "starts"));
  EXPECT_TRUE(file_store().empty());
}

TEST(KeyringEntryTest, Names) {
  for (std::string_view bad : {"", "a-b", "a.b", "\xc5\x82", " a"}) {
    EXPECT_EQ(keyring_entry("s", bad).error().message, "err.unknown") << bad;
  }
  EXPECT_FALSE(keyring_entry("s", std::string(65, 'a')));
  auto ok = keyring_entry("s", std::string(64, 'a'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->service, "s");
  EXPECT_TRUE(keyring_entry("s", "acc_pw_0123ABC"));
}

}  // namespace
}  // namespace pontra::secrets
