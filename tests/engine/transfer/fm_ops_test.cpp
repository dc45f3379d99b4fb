#include "engine/transfer/fm_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fm_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer {
namespace fmtest {

std::string code_of(const Result<fs::path>& r) { return r ? std::string("ok") : r.error().message; }
std::string code_of(const Result<void>& r) { return r ? std::string("ok") : r.error().message; }

TEST(FmProtected, CredentialStoresProfilesAndOwnFoldersAreProtected) {
  FmContext ctx;
  ctx.app_id = "Example.Dunmar.Remote";
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.ssh/id_ed25519", true},
      {"/home/u/.config/google-chrome/Default/Login Data", true},
      {"/home/u/Documents/Vault.KDBX", true},
      {"/home/u/.sshx", false},
      {"/home/u/.ssh", true},
      {"/home/u/.local/share/keyrings/login.keyring", true},
      {"/home/u/.config/KeePassXC", true},
      {"/home/u/.var/app/x/.config/org.mozilla.firefox/prefs.js", true},
      {"/home/u/.config/example.dunmar.remote/settings.json", true},
      {"/home/u/.config", false},
      {"/home/u/notes/firefox/todo.txt", false},  // no anchor before the program's name
      {"/home/u/.config/firefox-notes", false},
      {"/srv/share/Up/krv-fm/abc", true},
      {"/home/u/certs/client.P12", true},
      {"/home/u/.kdbx", true},
      {"/home/u/archive.tar.gz", false},
      {"/home/u/kdbx", false},
      {"/", false},
  };
  for (const auto& [path, prot] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fm_is_protected(ctx, path), prot);
  }
}

TEST(FmProtected, DataFolderIsProtectedAlsoThroughALink) {
  pontra::test::TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  fs::create_directories(root / "real-data");
  fs::create_directories(root / "real-data2");
  fs::create_directory_symlink(root / "real-data", root / "data-link");
  touch(root / "real-data" / "config.json", "{}");

  FmContext ctx;
  ctx.data_dir = root / "data-link";  // as recorded at start-up, a link
  EXPECT_TRUE(fm_is_protected(ctx, root / "data-link" / "config.json"));
  EXPECT_TRUE(fm_is_protected(ctx, root / "real-data" / "config.json"));
  EXPECT_TRUE(fm_is_protected(ctx, root / "real-data"));
  EXPECT_FALSE(fm_is_protected(ctx, root / "real-data2" / "x"));

  ctx.data_dir = root / "real-data";
  EXPECT_EQ(code_of(fm_resolve_path(ctx, (root / "data-link" / "config.json").string())), "protected");
  EXPECT_EQ(code_of(fm_resolve_path(ctx, (root / "real-data2").string())), "ok");
}

// Each case's verdict, with HOME given with and without its trailing slash.
template <std::size_t N>
void expect_startup_with_either_home(const std::pair<const char*, bool> (&cases)[N]) {
  for (const char* home : {"/home/u", "/home/u/"}) {
    EnvSetting env("HOME", home);
    for (const auto& [path, startup] : cases) {
      SCOPED_TRACE(std::string(home) + " " + path);
      EXPECT_EQ(fm_is_startup_location(path), startup);
    }
  }
}

TEST(FmStartup, LoginTimeFoldersAndShellFilesInHome) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.config/autostart/x.desktop", true},
      {"/home/u/.bashrc", true},
      {"/home/u/.BASHRC", true},
      {"/home/u/projects/.bashrc", false},
      {"/home/u/.config/systemd/user/x.service", true},
      {"/home/u/.config/environment.d/10-path.conf", true},
      {"/home/u/.config/plasma-workspace/env/x.sh", true},
      {"/home/u/.pam_environment", true},
      {"/home/u/projects/.pam_environment", false},
      {"/etc/xdg/autostart/a.desktop", true},
      {"/home/u/.config/fish/config.fish", true},
      {"/home/u/bashrc", false},
  };
  expect_startup_with_either_home(cases);
  EnvSetting no_home("HOME", std::nullopt);
  EXPECT_FALSE(fm_is_startup_location("/home/u/.bashrc"));
  EXPECT_TRUE(fm_is_startup_location("/home/u/.config/autostart"));
}

// Places that desktop sessions, window managers, launchers and git read commands or programs from.
TEST(FmStartup, SessionWindowManagerLauncherAndGitFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.local/share/applications/evil.desktop", true},
      {"/home/u/.local/share/applications", true},
      {"/home/u/.local/bin/ls", true},
      {"/home/u/.config/autostart-scripts/run.sh", true},
      {"/home/u/.config/openbox/autostart", true},
      {"/home/u/.config/openbox/environment", true},
      {"/home/u/.config/i3/config", true},
      {"/home/u/.config/sway/config", true},
      {"/home/u/.config/sway/config.d/50-run.conf", true},
      {"/home/u/.config/hypr/hyprland.conf", true},
      {"/home/u/.config/labwc/autostart", true},
      {"/home/u/.config/plasma-workspace/env/path.sh", true},
      {"/home/u/.config/plasma-workspace/shutdown/x.sh", true},
      {"/home/u/.config/lxsession/LXDE/autostart", true},
      {"/home/u/.config/xfce4/xinitrc", true},
      {"/home/u/.config/environment.d/90-x.conf", true},
      {"/home/u/.config/mimeapps.list", true},
      {"/home/u/.CONFIG/MimeApps.list", true},
      {"/home/u/.gitconfig", true},
      {"/home/u/.config/git/config", true},
      {"/home/u/Documents/report.odt", false},
      {"/home/u/Documents/i3/config", false},
      {"/home/u/projects/.gitconfig", false},
      {"/home/u/.config/xfce4/terminal/terminalrc", false},
      {"/home/u/.local/share/recently-used.xbel", false},
      {"/home/u/mimeapps.list", false},
  };
  EnvSetting env("HOME", "/home/u");
  for (const auto& [path, startup] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fm_is_startup_location(path), startup);
  }
}

// The user's services, Python's start-up files, the shell's folder of start files, the editors' start files, the
// key binder, the shortcut database and two desktops' session files; their near namesakes stay open.
TEST(FmStartup, UserServicesPythonEditorsAndSessionFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.local/share/systemd/user", true},
      {"/home/u/.local/share/systemd/user/x.service", true},
      {"/home/u/.local/share/systemd/user/default.target.wants/x.service", true},
      {"/home/u/.local/share/dbus-1/services", true},
      {"/home/u/.local/share/dbus-1/services/org.example.X.service", true},
      {"/home/u/.local/lib/python3.11/site-packages/evil.pth", true},
      {"/home/u/.local/lib/python3.13/site-packages/Distutils-Precedence.PTH", true},
      {"/home/u/.local/lib/python3.11/site-packages/usercustomize.py", true},
      {"/home/u/.config/dconf/user", true},
      {"/home/u/.bashrc.d", true},
      {"/home/u/.bashrc.d/10-path.sh", true},
      {"/home/u/.bashrc.d/more/x.sh", true},
      {"/home/u/.BASHRC.D/x.sh", true},
      {"/home/u/.vimrc", true},
      {"/home/u/.vim/vimrc", true},
      {"/home/u/.config/nvim/init.lua", true},
      {"/home/u/.config/nvim/init.vim", true},
      {"/home/u/.emacs", true},
      {"/home/u/.emacs.d/init.el", true},
      {"/home/u/.emacs.d/early-init.el", true},
      {"/home/u/.xbindkeysrc", true},
      {"/home/u/.config/lxqt/session.conf", true},
      {"/home/u/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-session.xml", true},
      {"/home/u/.local/share/systemd/timers/stamp-x.timer", false},
      {"/home/u/.local/share/systemd", false},
      {"/home/u/.local/share/dbus-1", false},
      {"/home/u/.local/lib/python3.11/site-packages/foo.py", false},
      {"/home/u/.local/lib/python3.11/site-packages/pkg/extra.pth", false},
      {"/home/u/.local/lib/python3.11/site-packages/notes.pth.txt", false},
      {"/home/u/.local/lib/python3.11/site-packages", false},
      {"/home/u/projects/lib/python3.11/site-packages/x.pth", false},
      {"/home/u/.config/dconf", false},
      {"/home/u/.config/dconf/user.bak", false},
      {"/home/u/.bashrc.d.old/x.sh", false},
      {"/home/u/projects/.bashrc.d/x.sh", false},
      {"/home/u/.vimrc.bak", false},
      {"/home/u/projects/.vimrc", false},
      {"/home/u/projects/.emacs", false},
      {"/home/u/.emacs.d/elpa/archives/gnu/archive-contents", false},
      {"/home/u/.config/nvim/init.lua.orig", false},
      {"/home/u/.config/lxqt/lxqt.conf", false},
      {"/home/u/.config/xfce4/xfconf/xfce-perchannel-xml/thunar.xml", false},
  };
  expect_startup_with_either_home(cases);
  EnvSetting no_home("HOME", std::nullopt);
  EXPECT_FALSE(fm_is_startup_location("/home/u/.bashrc.d/x.sh"));
  EXPECT_TRUE(fm_is_startup_location("/home/u/.local/share/systemd/user/x.service"));
}

TEST(FmStartup, HomeReachedThroughALinkStillCounts) {
  pontra::test::TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  fs::create_directories(root / "real-home");
  fs::create_directory_symlink(root / "real-home", root / "home-link");
  EnvSetting env("HOME", (root / "home-link").string());
  EXPECT_TRUE(fm_is_startup_location(root / "real-home" / ".profile"));
  EXPECT_TRUE(fm_is_startup_location(root / "home-link" / ".profile"));
  EXPECT_TRUE(fm_is_startup_location(root / "real-home" / ".bashrc.d" / "x.sh"));
  EXPECT_TRUE(fm_is_startup_location(root / "home-link" / ".bashrc.d"));
}

TEST(FmNames, ValidNameTable) {
  const std::pair<std::string, bool> cases[] = {
      {"report.txt", true},
      {".hidden", true},
      {"Zażółć gęślą", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"a:b", false},
      {"name.", false},
      {"name ", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\x01z", false},
      {"a\x7fz", false},
      {"a\xc2\x85z", false},
      {"a\xc2\xa0z", true},
      {"what?", false},
      {"<x>", false},
      {"a|b", false},
      {"\"q\"", false},
      {"st*r", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fm_valid_name(name), valid);
  }
}

TEST(FmNames, ParsePathTable) {
  const std::pair<std::string, bool> cases[] = {
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"relative/x", false},
      {"", false},
      {"/a/../b", false},
      {"/a/..", false},
      {"/a/..b/c..", true},
      {std::string("/a\0b", 4), false},
      {"/", true},
      {"/a/./b", true},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text.size() > 40 ? std::to_string(text.size()) + " bytes" : text);
    EXPECT_EQ(fm_parse_path(text).has_value(), ok);
    if (!ok) {
      EXPECT_EQ(fm_parse_path(text).error().message, "bad_path");
    }
  }
}

TEST(FmChecks, SourceCheckKeepsANamedLinkAndRefusesProtectedPaths) {
  FmHome h;
  touch(h / "docs" / "a.txt", "a");
  fs::create_symlink(h / "docs", h / "docs-link");
  fs::create_symlink(h / ".ssh", h / "innocent");
  fs::create_directories(h / ".ssh");

  EXPECT_EQ(fm_source_check(h.ctx, (h / "docs-link").string()).value(), h / "docs-link");
  EXPECT_EQ(fm_source_check(h.ctx, (h / "docs-link" / "a.txt").string()).value(), h / "docs" / "a.txt");
  EXPECT_EQ(code_of(fm_source_check(h.ctx, (h / ".ssh" / "x").string())), "protected");
  EXPECT_EQ(code_of(fm_source_check(h.ctx, (h / "missing").string())), "not_found");
  EXPECT_EQ(code_of(fm_source_check(h.ctx, "/")), "bad_path");
  // Resolving follows the link and finds what it points at.
  EXPECT_EQ(code_of(fm_resolve_path(h.ctx, (h / "innocent").string())), "protected");
}

TEST(FmChanges, CaseOnlyRenamePassesAndNoRenameReplacesAnotherFile) {
  FmHome h;
  touch(h / "Report.txt", "mine");
  EXPECT_EQ(fm_rename(h.ctx, h / "Report.txt", "report.txt").value(), h / "report.txt");
  EXPECT_EQ(pontra::test::slurp(h / "report.txt"), "mine");
  EXPECT_FALSE(fs::exists(h / "Report.txt"));

  touch(h / "a.txt", "a");
  touch(h / "b.txt", "b");
  EXPECT_EQ(code_of(fm_rename(h.ctx, h / "a.txt", "b.txt")), "exists");
  EXPECT_EQ(pontra::test::slurp(h / "a.txt"), "a");
  EXPECT_EQ(pontra::test::slurp(h / "b.txt"), "b");

  // A case-only rename onto another file of that spelling, and a file that appears after the checks.
  touch(h / "Notes.txt", "upper");
  touch(h / "notes.txt", "lower");
  EXPECT_EQ(code_of(fm_rename(h.ctx, h / "Notes.txt", "notes.txt")), "exists");
  EXPECT_EQ(pontra::test::slurp(h / "Notes.txt"), "upper");
  EXPECT_EQ(pontra::test::slurp(h / "notes.txt"), "lower");

  FmContext racing = h.ctx;
  racing.fault = [&](std::string_view step, const fs::path& p) {
    if (step == "rename") touch(p, "late");
    return 0;
  };
  EXPECT_EQ(code_of(fm_rename(racing, h / "a.txt", "c.txt")), "exists");
  EXPECT_EQ(pontra::test::slurp(h / "a.txt"), "a");
  EXPECT_EQ(pontra::test::slurp(h / "c.txt"), "late");
}

TEST(FmChanges, RenameAndMkdirRefuseProtectedStartupAndBadNames) {
  FmHome h;
  touch(h / "keys" / "id_rsa", "k");
  touch(h / "plain" / "x.desktop", "x");
  fs::create_directories(h / ".config");
  const std::pair<Result<fs::path>, const char*> cases[] = {
      {fm_rename(h.ctx, h / "keys", "old-keys"), "protected"},  // holds a protected file
      {fm_rename(h.ctx, h / "plain", ".ssh"), "protected"},     // would become a credential store
      {fm_rename(h.ctx, h / "plain", "bad:name"), "bad_name"},
      {fm_rename(h.ctx, h.home(), "elsewhere"), "bad_path"},  // a named place itself
      {fm_rename(h.ctx, h / "nothing-here", "x"), "not_found"},
      {fm_mkdir(h.ctx, h / ".config", "autostart"), "autostart"},
      {fm_mkdir(h.ctx, h.home(), ".gnupg"), "protected"},
      {fm_mkdir(h.ctx, h.home(), "trailing."), "bad_name"},
      {fm_mkdir(h.ctx, h.home(), "plain"), "exists"},
  };
  for (const auto& [result, code] : cases) EXPECT_EQ(code_of(result), code);
  EXPECT_TRUE(fs::exists(h / "keys" / "id_rsa"));
  EXPECT_FALSE(fs::exists(h / ".config" / "autostart"));

  EXPECT_EQ(fm_mkdir(h.ctx, h.home(), "New folder").value(), h / "New folder");
  EXPECT_TRUE(fs::is_directory(h / "New folder"));
}

TEST(FmChanges, DeleteRefusesPlaceRootsAndFoldersHoldingProtectedFiles) {
  FmHome h;
  for (const auto& p : {fs::path("/"), h.home(), h / "Downloads"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(code_of(fm_delete(h.ctx, p)), "bad_path");
  }
  touch(h / "old" / "a.txt", "a");
  touch(h / "old" / "deep" / "wallet.dat", "w");
  EXPECT_EQ(code_of(fm_delete(h.ctx, h / "old")), "protected");
  EXPECT_TRUE(fs::exists(h / "old" / "a.txt"));
  EXPECT_TRUE(fs::exists(h / "old" / "deep" / "wallet.dat"));
}

TEST(FmChanges, DeleteRemovesLinksAsLinks) {
  FmHome h;
  touch(h / "keep" / "precious.txt", "p");
  touch(h / "junk" / "a.txt", "a");
  fs::create_directory_symlink(h / "keep", h / "junk" / "to-keep");
  fs::create_directory_symlink(h / "keep", h / "keep-link");

  EXPECT_EQ(code_of(fm_delete(h.ctx, h / "junk")), "ok");
  EXPECT_EQ(code_of(fm_delete(h.ctx, h / "keep-link")), "ok");
  EXPECT_FALSE(fs::exists(h / "junk"));
  EXPECT_FALSE(fs::is_symlink(h / "keep-link"));
  EXPECT_EQ(pontra::test::slurp(h / "keep" / "precious.txt"), "p");
}

TEST(FmChanges, DeleteRemovesAFolderSwappedForALinkAsTheLink) {
  FmHome h;
  touch(h / "keep" / "precious.txt", "p");
  touch(h / "junk" / "a.txt", "a");
  touch(h / "junk" / "b" / "c.txt", "c");
  // After the protection check, just before "b" goes, it becomes a link to a folder kept elsewhere.
  FmContext ctx = h.ctx;
  ctx.fault = [&](std::string_view step, const fs::path& at) {
    if (step == "remove" && at == h / "junk" / "b") {
      fs::remove_all(h / "junk" / "b");
      fs::create_directory_symlink(h / "keep", h / "junk" / "b");
    }
    return 0;
  };
  EXPECT_EQ(code_of(fm_delete(ctx, h / "junk")), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(h / "junk")));
  EXPECT_EQ(pontra::test::slurp(h / "keep" / "precious.txt"), "p");
}

TEST(FmWalk, SixtyFiveNestedFoldersAreTooDeep) {
  pontra::test::TempDir tmp;
  fs::path deep = tmp.path();
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  FmContext ctx;
  std::size_t seen = 0;
  auto count = [&](const fs::path&) -> Result<void> {
    ++seen;
    return {};
  };
  EXPECT_EQ(code_of(fm_walk(ctx, tmp.path(), {}, 0, count)), "ok");
  EXPECT_EQ(seen, 64u);
  fs::create_directory(deep / "d");
  EXPECT_EQ(code_of(fm_walk(ctx, tmp.path(), {}, 0, count)), "too_deep");
  EXPECT_EQ(code_of(fm_delete(ctx, tmp.path())), "too_deep");
  EXPECT_TRUE(fs::exists(deep / "d"));
}

TEST(FmChanges, InjectedErrorsBecomeTheirCodes) {
  FmHome h;
  touch(h / "f.txt", "f");
  fs::create_directories(h / "full");
  touch(h / "full" / "x", "x");
  struct Case {
    const char* step;
    int err;
    const char* code;
  };
  const Case cases[] = {
      {"mkdir", EACCES, "access_denied"}, {"mkdir", EROFS, "io_error"},         {"mkdir", EDQUOT, "io_error"},
      {"mkdir", ENOSPC, "no_space"},      {"rename", EPERM, "access_denied"},   {"rename", ENOTEMPTY, "not_empty"},
      {"remove", ENOTEMPTY, "not_empty"}, {"opendir", EACCES, "access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.code);
    FmContext ctx = h.ctx;
    ctx.fault = [&](std::string_view step, const fs::path&) { return step == c.step ? c.err : 0; };
    std::string got;
    if (std::string_view(c.step) == "mkdir") got = code_of(fm_mkdir(ctx, h.home(), "n"));
    if (std::string_view(c.step) == "rename") got = code_of(fm_rename(ctx, h / "f.txt", "g.txt"));
    if (std::string_view(c.step) == "remove") got = code_of(fm_delete(ctx, h / "full"));
    if (std::string_view(c.step) == "opendir") {
      auto listed = fm_list_dir(ctx, h.home());
      got = listed ? "ok" : listed.error().message;
    }
    EXPECT_EQ(got, c.code);
  }
  EXPECT_TRUE(fs::exists(h / "f.txt"));
  EXPECT_TRUE(fs::exists(h / "full" / "x"));
}

}  // namespace fmtest
}  // namespace pontra::transfer
