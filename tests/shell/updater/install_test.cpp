// Installing verified packages: the package tool chain against stub pkexec, zenity, kdialog and sudo programs on
// PATH that record their arguments and input, a .deb made with dpkg-deb, and the AppImage replacement on real files.

#include "shell/updater/install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::InstallControl;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string elf_bytes(char fill = 'a') {
  std::string s =
      "\x7F"
      "ELF";
  s.append(60, fill);
  return s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Installers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(rec_);
    fs::create_directories(tmp_);
    // Only the stubs and what dpkg-deb needs: no real installer or dialog can be reached.
    for (const char* tool : {"dpkg-deb", "tar", "rm"}) fs::create_symlink(fs::path("/usr/bin") / tool, bin_ / tool);
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // A program on PATH that appends its arguments (and, for `read_input`, its standard input) to files named after
  // it, runs `extra` and exits with `code`.
  void stub(const std::string& name, int code, const std::string& extra = "", bool read_input = false) {
    const fs::path rec = rec_ / name;
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + rec.string() + ".argv'\n";
    if (read_input) script += "/bin/cat >> '" + rec.string() + ".stdin'\n";
    script += extra + "\nexit " + std::to_string(code) + "\n";
    put(bin_ / name, script);
    fs::permissions(bin_ / name, fs::perms(0755));
  }
  std::string recorded(const std::string& file) const {
    std::error_code ec;
    return fs::exists(rec_ / file, ec) ? slurp(rec_ / file) : "";
  }
  Result<void> install_deb(std::string_view bytes, std::optional<std::string> version = std::nullopt) {
    InstallControl control;
    return updater::install_with_package_tool(bytes_of(bytes), "dpkg", "-i", "deb", version, {tmp_}, control);
  }
  std::string deb_fixture(const std::string& version) {
    const fs::path pkg = dir_ / ("deb-" + version);
    fs::create_directories(pkg / "DEBIAN");
    put(pkg / "DEBIAN" / "control", "Package: pontra\nVersion: " + version +
                                        "\nArchitecture: amd64\nMaintainer: Test <t@example.invalid>\n"
                                        "Description: test package\n");
    const std::string out = (dir_ / ("p-" + version + ".deb")).string();
    const std::string cmd = "/usr/bin/dpkg-deb --build '" + pkg.string() + "' '" + out + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
  }
  // What is left of the private directories.
  std::size_t leftovers() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
  }

  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path rec_ = dir_ / "rec";
  fs::path tmp_ = dir_ / "tmp";
  std::string old_path_;
};

TEST_F(Installers, PkexecInstallsAPrivateCopyThatIsGoneAfterwards) {
  stub("pkexec", 0,
       "/usr/bin/stat -c '%a' \"$3\" \"$(/usr/bin/dirname \"$3\")\" >> '" + (rec_ / "modes").string() + "'");
  stub("sudo", 0);
  const std::string deb = deb_fixture("2.0.0");
  ASSERT_TRUE(install_deb(deb));
  const std::string argv = recorded("pkexec.argv");
  ASSERT_TRUE(argv.starts_with("dpkg -i " + tmp_.string() + "/")) << argv;
  EXPECT_TRUE(argv.ends_with("/package.deb\n")) << argv;
  EXPECT_EQ(recorded("modes"), "600\n700\n");
  EXPECT_EQ(recorded("sudo.argv"), "");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Installers, APasswordFromTheDialogGoesOnlyToSudosInput) {
  stub("pkexec", 126);
  stub("zenity", 0, "printf '  secret \\n'");
  stub("kdialog", 0, "printf 'other\\n'");
  stub("sudo", 0, "", true);
  ASSERT_TRUE(install_deb(deb_fixture("2.0.0")));
  EXPECT_EQ(recorded("zenity.argv"),
            "--password --title=Authentication Required --text=Enter your password to install the update:\n");
  EXPECT_EQ(recorded("kdialog.argv"), "");
  const std::string argv = recorded("sudo.argv");
  EXPECT_TRUE(argv.starts_with("-S dpkg -i ")) << argv;
  EXPECT_EQ(argv.find("secret"), std::string::npos);
  EXPECT_EQ(recorded("sudo.stdin"), "secret\n");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Installers, WithoutADialogPlainSudoRunsAndItsExitStatusDecides) {
  stub("pkexec", 126);
  stub("sudo", 1);
  auto failed = install_deb(deb_fixture("2.0.0"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to install package");
  EXPECT_TRUE(recorded("sudo.argv").starts_with("dpkg -i ")) << recorded("sudo.argv");

  // A dialog that was dismissed counts as no password; kdialog is asked next.
  stub("zenity", 1);
  stub("kdialog", 1);
  stub("sudo", 0);
  EXPECT_TRUE(install_deb(deb_fixture("2.0.0")));
  EXPECT_EQ(recorded("kdialog.argv"), "--password Enter your password to install the update:\n");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Installers, TheKindDecidesWhatBytesAreTaken) {
  stub("pkexec", 0);
  const std::string deb = deb_fixture("2.0.0");
  EXPECT_TRUE(updater::is_deb_package(bytes_of(deb)));
  EXPECT_FALSE(updater::is_deb_package(bytes_of(elf_bytes())));
  EXPECT_TRUE(updater::is_elf_file(bytes_of(elf_bytes())));
  EXPECT_FALSE(updater::is_elf_file(bytes_of(elf_bytes().substr(0, 52))));
  std::string rpm = "\xED\xAB\xEE\xDB";
  rpm.append(93, '\0');
  EXPECT_TRUE(updater::is_rpm_package(bytes_of(rpm)));
  EXPECT_FALSE(updater::is_rpm_package(bytes_of(rpm.substr(0, 96))));

  // The whole road, signature included: an AppImage handed to a deb build never reaches an installer.
  MinisignSigner signer(dir_.path());
  const std::string appimage = elf_bytes();
  updater::InstallRequest r;
  r.kind = "deb";
  r.version = "2.0.0";
  r.running_version = "1.2.3";
  r.pubkey = signer.public_key_base64();
  r.signature = base64_text(signer.sign(appimage));
  r.bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes_of(appimage));
  r.temp_folders = {tmp_};
  InstallControl control;
  auto refused = updater::install_package(r, control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid updater binary format");
  EXPECT_EQ(recorded("pkexec.argv"), "");

  // A deb signed without a version must carry the announced one itself.
  r.bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes_of(deb));
  r.signature = base64_text(signer.sign(deb));
  r.version = "2.1.0";
  auto replayed = updater::install_package(r, control);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().message,
            "The update was signed for version 2.0.0 but the update endpoint announced version 2.1.0. The endpoint "
            "response may have been tampered with to force installing a different release.");
  EXPECT_EQ(recorded("pkexec.argv"), "");
  r.version = "2.0.0";
  EXPECT_TRUE(updater::install_package(r, control));
  EXPECT_NE(recorded("pkexec.argv"), "");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Installers, OnlyAPackageOfASignedOrItsOwnVersionNewerThanTheRunningOneIsTaken) {
  stub("pkexec", 0);
  const fs::path appimage = dir_ / "Pontra.AppImage";
  put(appimage, elf_bytes('o'));
  std::string rpm = "\xED\xAB\xEE\xDB";
  rpm.append(200, 'r');
  const std::string no_version = "the update's signature names no version";
  const std::string older = "the update 1.0.0 is not newer than the running version 1.2.3";
  const std::string same = "the update 1.2.3 is not newer than the running version 1.2.3";
  struct Case {
    const char* kind;
    std::string body;
    std::string version;          // announced, and signed unless `trusted_comment` says otherwise
    std::string trusted_comment;  // empty: "version:" and the announced version
    std::string failure;          // empty: installed
  };
  const std::vector<Case> cases = {
      {"rpm", rpm, "2.0.0", "timestamp:1", no_version},
      {"rpm", rpm, "1.0.0", "", older},
      {"rpm", rpm, "v1.2.3", "", same},
      {"rpm", rpm, "2.0.0", "", ""},
      {"appimage", elf_bytes('n'), "2.0.0", "timestamp:1", no_version},
      {"appimage", elf_bytes('n'), "1.0.0", "", older},
      {"appimage", elf_bytes('n'), "2.0.0", "", ""},
      // A deb signed without a version is judged by its own.
      {"deb", deb_fixture("1.0.0"), "1.0.0", "timestamp:1", older},
      {"deb", deb_fixture("2.0.0"), "2.0.0", "timestamp:1", ""},
  };
  MinisignSigner signer(dir_.path());
  for (const Case& c : cases) {
    fs::remove(rec_ / "pkexec.argv");
    updater::InstallRequest r;
    r.kind = c.kind;
    r.version = c.version;
    r.running_version = "1.2.3";
    r.pubkey = signer.public_key_base64();
    r.signature =
        base64_text(signer.sign(c.body, c.trusted_comment.empty() ? "version:" + c.version : c.trusted_comment));
    r.bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes_of(c.body));
    r.appimage = appimage;
    r.temp_folders = {tmp_};
    InstallControl control;
    const std::string what = std::string(c.kind) + " " + c.version + " " + c.trusted_comment;
    auto checked = updater::check_installable(r, control);
    auto installed = updater::install_package(r, control);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked) << what << ": " << checked.error().message;
      EXPECT_TRUE(installed) << what << ": " << installed.error().message;
    } else {
      ASSERT_FALSE(checked) << what;
      EXPECT_EQ(checked.error().message, c.failure) << what;
      ASSERT_FALSE(installed) << what;
      EXPECT_EQ(installed.error().message, c.failure) << what;
      EXPECT_EQ(recorded("pkexec.argv"), "") << what;
    }
    if (std::string_view(c.kind) == "appimage") {
      EXPECT_EQ(slurp(appimage), c.failure.empty() ? c.body : elf_bytes('o')) << what;
    }
    EXPECT_EQ(leftovers(), 0u) << what;
  }
}

TEST_F(Installers, StoppingKillsTheInstallersWholeGroupAndStartsNothingMore) {
  stub("pkexec", 0,
       "/bin/sleep 600 &\necho $! > '" + (rec_ / "child.pid").string() + "'\necho $$ > '" +
           (rec_ / "self.pid").string() + "'\nwait");
  stub("sudo", 0);
  InstallControl control;
  const std::string deb = deb_fixture("2.0.0");
  auto job = std::async(std::launch::async, [&] {
    return updater::install_with_package_tool(bytes_of(deb), "dpkg", "-i", "deb", std::nullopt, {tmp_}, control);
  });
  ASSERT_TRUE(eventually([&] { return recorded("child.pid") != "" && recorded("self.pid") != ""; }));
  control.stop();
  ASSERT_EQ(job.wait_for(20s), std::future_status::ready);
  auto r = job.get();
  EXPECT_FALSE(r);
  const pid_t child = std::stoi(recorded("child.pid"));
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
  EXPECT_EQ(recorded("sudo.argv"), "");
  EXPECT_EQ(leftovers(), 0u);
}

class AppImageReplacement : public ::testing::Test {
 protected:
  AppImageReplacement() {
    fs::create_directories(app_dir_);
    fs::create_directories(tmp_);
    put(target_, elf_bytes('o'));
    fs::permissions(target_, fs::perms(0751));
  }
  // A gzip-compressed tar archive of the given files (made by tar, read back by the updater).
  std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir_ / "src";
    fs::remove_all(src);
    fs::create_directories(src);
    std::string names;
    for (const auto& [name, body] : files) {
      put(src / name, body);
      names += " '" + name + "'";
    }
    const fs::path out = dir_ / "a.tar.gz";
    const std::string cmd = "/usr/bin/tar -czf '" + out.string() + "' -C '" + src.string() + "'" + names;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
  }
  Result<void> replace(std::string_view bytes) { return updater::replace_appimage(bytes_of(bytes), target_, {tmp_}); }
  std::size_t leftovers() const {
    std::size_t n = 0;
    for (const fs::path& d : {tmp_, app_dir_}) n += std::distance(fs::directory_iterator(d), fs::directory_iterator());
    return n - 1;  // the AppImage itself
  }

  TempDir dir_;
  fs::path app_dir_ = dir_ / "apps";
  fs::path tmp_ = dir_ / "tmp";
  fs::path target_ = app_dir_ / "Pontra.AppImage";
};

TEST_F(AppImageReplacement, AnElfFileReplacesTheOldOneAndKeepsItsMode) {
  const std::string fresh = elf_bytes('n');
  ASSERT_TRUE(replace(fresh));
  EXPECT_EQ(slurp(target_), fresh);
  EXPECT_EQ(mode_of(target_), 0751u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(AppImageReplacement, ACompressedArchiveIsUnpackedOrTheOldFileComesBack) {
  const std::string fresh = elf_bytes('t');
  ASSERT_TRUE(replace(archive({{"README", "read me"}, {"Pontra-2.0.0.AppImage", fresh}})));
  EXPECT_EQ(slurp(target_), fresh);
  EXPECT_EQ(mode_of(target_), 0751u);
  EXPECT_EQ(leftovers(), 0u);

  auto missing = replace(archive({{"README", "read me"}, {"Pontra.zip", "zip"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "binary for the current target not found in the archive");
  EXPECT_EQ(slurp(target_), fresh);
  EXPECT_EQ(leftovers(), 0u);

  // A broken archive is a failure too, with the old program back in place.
  std::string broken = "\x1F\x8B\x08";
  broken.append(100, 'x');
  EXPECT_FALSE(replace(broken));
  EXPECT_EQ(slurp(target_), fresh);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(AppImageReplacement, NoFolderOnTheAppsFileSystemLeavesItAlone) {
  auto r = updater::replace_appimage(bytes_of(elf_bytes()), target_, {dir_ / "missing", "/proc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "temp directory is not on the same mount point as the app");
  EXPECT_EQ(slurp(target_), elf_bytes('o'));
}

}  // namespace
}  // namespace pontra::test
