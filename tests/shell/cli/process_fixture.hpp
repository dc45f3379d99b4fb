#pragma once

// The process tests' fixture: a temporary HOME and XDG folders, and as root an account for "--user" that the
// tests create and remove.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appconfig/hosts.hpp"
#include "process_runner.hpp"
#include "shell/config/config.hpp"
#include "shell/config/store.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

namespace fs = std::filesystem;

inline const std::string kBinary = PONTRA_CLI_BINARY;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool is_root() { return ::geteuid() == 0; }

// The account "--user" configures when the tests run as root; its home lies in a folder the tests own.
class TestAccount {
 public:
  static TestAccount& get() {
    static TestAccount account;
    return account;
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const fs::path& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Empties the home for the next test.
  void reset_home() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_, ec)) fs::remove_all(entry.path(), ec);
  }
  void give_tree(const fs::path& path) const {
    ::chown(path.c_str(), uid_, gid_);
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(path, ec)) ::chown(entry.path().c_str(), uid_, gid_);
  }
  // A path of `binary` the account can execute. A build tree below a folder closed to others (a checkout in
  // /root, as on a freshly installed machine) would leave the reload child, which runs as the account, unable to
  // start; such a binary is linked (or copied) into the account's open folder once.
  std::string runnable(const std::string& binary) {
    if (open_to_others(fs::path(binary).parent_path())) return binary;
    const fs::path placed = root_ / fs::path(binary).filename();
    std::error_code ec;
    if (!fs::exists(placed, ec)) {
      fs::create_hard_link(binary, placed, ec);
      if (ec) fs::copy_file(binary, placed, ec);
      ::chmod(placed.c_str(), 0755);
    }
    return placed.string();
  }
  ~TestAccount() {
    if (!ok_) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run_process({"/usr/sbin/userdel", name_}, {"PATH=/usr/sbin:/usr/bin:/bin"}).exit_code == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  TestAccount() {
    name_ = "pcli" + std::to_string(::getpid());
    ::chmod(root_.path().c_str(), 0755);
    home_ = root_ / "home";
    fs::create_directory(home_);
    // Test processes run side by side and useradd gives up when another one holds the password file's lock.
    ProcessResult added;
    for (int attempt = 0; attempt < 50; ++attempt) {
      added = run_process({"/usr/sbin/useradd", "-M", "-N", "-d", home_.string(), "-s", "/usr/sbin/nologin", name_},
                          {"PATH=/usr/sbin:/usr/bin:/bin"});
      if (added.exit_code == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    ok_ = added.exit_code == 0 && entry != nullptr;
    if (!ok_) return;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    ::chown(home_.c_str(), uid_, gid_);
    ::chmod(home_.c_str(), 0700);
  }
  // Whether every folder from `dir` up to "/" lets others through.
  static bool open_to_others(fs::path dir) {
    for (;; dir = dir.parent_path()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
      if (dir == dir.root_path() || dir.empty()) return true;
    }
  }

  TempDir root_;
  std::string name_;
  fs::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

class CliProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    fs::create_directories(home_);
    fs::create_directories(xdg_data_);
    if (is_root()) {
      if (!TestAccount::get().ok()) GTEST_SKIP() << "useradd failed";
      TestAccount::get().reset_home();
    }
  }

  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"HOME=" + home_.string(),
                                     "XDG_DATA_HOME=" + xdg_data_.string(),
                                     "XDG_CONFIG_HOME=" + (tmp_ / "xdg-config").string(),
                                     "XDG_STATE_HOME=" + (tmp_ / "xdg-state").string(),
                                     "USER=tester",
                                     "LOGNAME=tester",
                                     "LANG=C.UTF-8",
                                     "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
    return vars;
  }
  // "--user <account>" as root, nothing otherwise.
  std::vector<std::string> as_account(std::vector<std::string> args) const {
    if (is_root()) {
      args.insert(args.begin(), TestAccount::get().name());
      args.insert(args.begin(), "--user");
    }
    return args;
  }
  // `binary` where the process started from it can run as the test account too (see TestAccount::runnable).
  static std::string runnable(const std::string& binary) {
    return is_root() ? TestAccount::get().runnable(binary) : binary;
  }
  ProcessResult run(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), runnable(kBinary));
    return run_process(args, env(), input);
  }
  fs::path data_dir() const {
    const fs::path base = is_root() ? TestAccount::get().home() / ".local/share" : xdg_data_;
    return base / appconfig::app_identifier();
  }
  fs::path reload_trace() const { return (is_root() ? TestAccount::get().home() : xdg_data_) / "driver-starts"; }
  void store(const config::Config& config) {
    ASSERT_TRUE(config::save_config_for_cli(config, data_dir()));
    if (is_root()) TestAccount::get().give_tree(TestAccount::get().home());
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path xdg_data_ = tmp_ / "xdg-data";
};

}  // namespace pontra::test
