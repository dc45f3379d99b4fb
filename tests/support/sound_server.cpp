#include "support/sound_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pontra::test {
namespace {

constexpr const char* kDaemon = "/usr/bin/pulseaudio";

bool accepts(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = socket_path.string();
  if (p.size() >= sizeof a.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SoundRecorder::SoundRecorder(util::ChildProcess parec) : parec_(std::move(parec)) {
  const int fd = parec_.stdout_pipe().get();
  reader_ = std::thread([this, fd] {
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      bytes_.insert(bytes_.end(), buf, buf + n);
    }
  });
}

SoundRecorder::~SoundRecorder() {
  // The killed recorder's pipe ends, and with it the reading thread.
  parec_.kill();
  reader_.join();
}

std::vector<std::int16_t> SoundRecorder::samples() const {
  std::lock_guard lock(mu_);
  std::vector<std::int16_t> out(bytes_.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(bytes_[2 * i] | (bytes_[2 * i + 1] << 8));
  return out;
}

Result<std::unique_ptr<SoundServer>> SoundServer::start() {
  if (::access(kDaemon, X_OK) != 0) return fail("pulseaudio is not installed");
  std::unique_ptr<SoundServer> s(new SoundServer);
  const auto& dir = s->dir_.path();
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "home");
  util::ChildSpec spec;
  spec.argv = {kDaemon,
               "--system=false",  // a per-user daemon, also when the tests run as root
               "--daemonize=no",
               "--exit-idle-time=-1",
               "-n",  // no default configuration script: only the modules below
               "--use-pid-file=no",
               "--disable-shm=yes",
               "--realtime=no",
               "--high-priority=no",
               "--log-target=file:" + (dir / "pulse.log").string(),
               std::string("--load=module-null-sink sink_name=") + kSink + " rate=48000 channels=2",
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "native").string()};
  spec.env_set = {{"XDG_RUNTIME_DIR", (dir / "run").string()},
                  {"HOME", (dir / "home").string()},
                  {"XDG_CONFIG_HOME", (dir / "home").string()}};
  spec.env_unset = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
  spec.out = util::ChildStdio::null;
  spec.err = util::ChildStdio::null;
  auto daemon = util::ChildProcess::start(spec);
  if (!daemon) return fail(daemon.error().message);
  s->daemon_.emplace(std::move(*daemon));
  {
    std::ofstream conf(dir / "client.conf");
    conf << "autospawn = no\n";
  }
  // Waiting for a child process to open its socket, bounded; no timer of the code under test is involved.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(dir / "native")) {
    if (auto status = s->daemon_->try_wait())
      return fail("pulseaudio exited (" + util::wait_status_text(*status) + "): " + s->log());
    if (std::chrono::steady_clock::now() > give_up) return fail("pulseaudio did not come up: " + s->log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

SoundServer::~SoundServer() {
  if (!used_) return;
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("PULSE_CLIENTCONFIG");
}

std::string SoundServer::address() const { return "unix:" + (dir_ / "native").string(); }

void SoundServer::use() {
  used_ = true;
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
}

std::vector<std::pair<std::string, std::string>> SoundServer::client_env() const {
  return {{"PULSE_SERVER", address()}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}};
}

Result<std::unique_ptr<SoundRecorder>> SoundServer::record() const {
  util::ChildSpec spec;
  spec.argv = {"parec",         "--raw",        "--format=s16le",
               "--rate=48000",  "--channels=2", "--latency-msec=20",
               std::string("--device=") + kSink + ".monitor"};
  spec.env_set = {{"PULSE_SERVER", address()}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}};
  spec.out = util::ChildStdio::pipe;
  auto parec = util::ChildProcess::start(spec);
  if (!parec) return fail(parec.error().message);
  return std::make_unique<SoundRecorder>(std::move(*parec));
}

std::string SoundServer::log() const {
  std::ifstream in(dir_ / "pulse.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pontra::test
