#include "engine/transfer/fm_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <span>
#include <system_error>

#include "engine/protocol/blob.hpp"
#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/records.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/dir_entries.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

namespace {

using Components = std::vector<std::string>;

// Sequences of lower-cased components, written with "/" between the names. "krv-fm" and "krv-clip" are the
// program's own staging folders.
constexpr std::string_view kProtectedDeepSeqs[] = {
    "library/keychains", "microsoft/credentials",   "microsoft/protect",
    "microsoft/vault",   "windows/system32/config", ".local/share/keyrings",
};
constexpr std::string_view kProtectedSeqs[] = {".password-store",
                                               ".gnupg",
                                               ".ssh",
                                               "microsoft/edge",
                                               "library/safari",
                                               "library/cookies",
                                               ".mozilla",
                                               ".electrum",
                                               ".bitcoin",
                                               ".ethereum",
                                               ".aws",
                                               ".azure",
                                               ".kube",
                                               ".docker",
                                               ".config/gh",
                                               ".config/gcloud",
                                               "telegram desktop/tdata",
                                               "krv-fm",
                                               "krv-clip"};
constexpr std::string_view kAppAnchors[] = {
    "local",       "share",    "state",      "roaming",          ".config",
    "programdata", "locallow", "containers", "group containers", "application support"};
constexpr std::string_view kProtectedApps[] = {"1password",        "bitwarden",       "keepassxc",
                                               "keepass",          "strongbox",       "dashlane",
                                               "lastpass",         "keeper",          "keeper password manager",
                                               "nordpass",         "enpass",          "proton pass",
                                               "protonpass",       "roboform",        "google",
                                               "google-chrome",    "chromium",        "microsoft edge",
                                               "bravesoftware",    "brave-browser",   "opera software",
                                               "vivaldi",          "mozilla",         "firefox",
                                               "thunderbird",      "yandex",          "arc",
                                               "telegram desktop", "telegramdesktop", "filezilla",
                                               "electrum",         "exodus",          "atomic",
                                               "ledger live",      "bitcoin",         "ethereum",
                                               "monero",           "wasabi",          "trezor suite",
                                               "dunmar remote",    "dunmar-remote"};
// The same programs under their reverse-domain application identifiers.
constexpr std::string_view kProtectedAppIds[] = {
    "com.bitwarden.desktop",   "org.keepassxc.keepassxc", "org.mozilla.firefox",
    "org.mozilla.thunderbird", "com.google.chrome",       "org.chromium.chromium",
    "com.brave.browser",       "com.microsoft.edge",      "org.telegram.desktop"};
constexpr std::string_view kProtectedFiles[] = {
    "id_rsa",     "id_dsa",      ".netrc",         "_netrc",          "key3.db",          "key4.db",
    "cookies",    "web data",    "id_ecdsa",       "ntds.dit",        "wallet.dat",       "login data",
    "id_ed25519", "logins.json", "cookies.sqlite", "sitemanager.xml", ".git-credentials", "login data for account"};
constexpr std::string_view kProtectedExtensions[] = {"kdb",         "kdbx",     "1pif",          "1pux",   "opvault",
                                                     "keychain",    "keystore", "agilekeychain", "psafe3", "wallet",
                                                     "keychain-db", "pfx",      "p12",           "jks",    "ppk"};

// Among them the login-time environment, the session scripts of one desktop, and the user's service units and
// session bus services, which the user's session starts.
constexpr std::string_view kStartupDeepSeqs[] = {"library/launchagents",      "library/launchdaemons",
                                                 "library/startupitems",      "start menu/programs/startup",
                                                 ".config/autostart",         ".config/systemd",
                                                 ".config/environment.d",     ".config/plasma-workspace",
                                                 ".local/share/systemd/user", ".local/share/dbus-1/services"};
constexpr std::string_view kStartupSeqs[] = {".config/fish", "xdg/autostart", "documents/windowspowershell",
                                             "documents/powershell"};
// What a desktop session, a window manager, the launchers and git run or read commands from: launcher entries and
// the user's own programs on the search path, the session's autostart scripts, the window managers' configuration
// folders (every one of them can start programs, and most include other files of their folder), the X session
// script of one desktop, the table of which program opens which file type, git's own configuration, the settings
// database that keeps the commands of custom shortcuts, the session files of two desktops that list the programs
// they start, and the start files of the editors.
constexpr std::string_view kSessionSeqs[] = {".local/share/applications",
                                             ".local/bin",
                                             ".config/autostart-scripts",
                                             ".config/openbox",
                                             ".config/i3",
                                             ".config/sway",
                                             ".config/hypr",
                                             ".config/labwc",
                                             ".config/lxsession",
                                             ".config/awesome",
                                             ".config/bspwm",
                                             ".config/herbstluftwm",
                                             ".config/qtile",
                                             ".config/river",
                                             ".config/niri",
                                             ".config/wayfire.ini",
                                             ".config/xfce4/xinitrc",
                                             ".config/mimeapps.list",
                                             ".config/git",
                                             ".config/dconf/user",
                                             ".config/lxqt/session.conf",
                                             ".config/xfce4/xfconf/xfce-perchannel-xml/xfce4-session.xml",
                                             ".config/nvim/init.lua",
                                             ".config/nvim/init.vim",
                                             ".vim/vimrc",
                                             ".emacs.d/init.el",
                                             ".emacs.d/early-init.el"};
// Files read from the home folder itself: at log-in, by the shells, git's configuration, the editors' start files
// and the key binder's table of commands.
constexpr std::string_view kShellStartupFiles[] = {
    ".bashrc",     ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases",  ".bashrc.local",
    ".xsessionrc", ".zshrc",        ".cshrc",      ".login",       ".kshrc",         ".profile",
    ".zlogout",    ".xinitrc",      ".zshenv",     ".zlogin",      ".tcshrc",        ".mkshrc",
    ".zprofile",   ".xprofile",     ".xsession",   ".zshrc.local", ".profile.local", ".pam_environment",
    ".gitconfig",  ".vimrc",        ".emacs",      ".emacs.el",    ".xbindkeysrc"};
// Folders of the home folder whose files the shell reads at start, with everything below them.
constexpr std::string_view kShellStartupFolders[] = {".bashrc.d"};
// The modules Python imports at every start from the user's site-packages folder; its ".pth" files count too.
constexpr std::string_view kPythonStartupFiles[] = {"usercustomize.py", "sitecustomize.py"};

// The named components of a path: the root, "." and empty pieces dropped.
Components normal_components(const fs::path& p) {
  Components out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

Components lowered(const Components& raw) {
  Components out;
  out.reserve(raw.size());
  for (const auto& c : raw) out.push_back(util::to_lower(c));
  return out;
}

bool contains_seq(const Components& comps, std::string_view seq) {
  Components names;
  for (std::size_t start = 0;;) {
    const auto slash = seq.find('/', start);
    names.emplace_back(seq.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (names.size() > comps.size()) return false;
  return std::search(comps.begin(), comps.end(), names.begin(), names.end()) != comps.end();
}

template <std::size_t N>
bool contains_any(const Components& comps, const std::string_view (&seqs)[N]) {
  return std::any_of(std::begin(seqs), std::end(seqs), [&](std::string_view s) { return contains_seq(comps, s); });
}

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Equal by their named components (and both absolute or both relative).
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() ||
         (a.is_absolute() == b.is_absolute() && normal_components(a) == normal_components(b));
}

// `path` is `base` or lies below it, component by component.
bool at_or_below(const fs::path& path, const fs::path& base) {
  if (path.is_absolute() != base.is_absolute()) return false;
  const auto p = normal_components(path);
  const auto b = normal_components(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

// The path without its last named component; nothing when it has none.
std::optional<fs::path> parent_of(const fs::path& p) {
  auto comps = normal_components(p);
  if (comps.empty()) return std::nullopt;
  comps.pop_back();
  fs::path out = p.is_absolute() ? fs::path("/") : fs::path();
  for (const auto& c : comps) out /= c;
  return out;
}

// The path of the first `n` named components of `p`, absolute when `p` is.
fs::path leading_components(const fs::path& p, std::size_t n) {
  const auto comps = normal_components(p);
  fs::path out = p.is_absolute() ? fs::path("/") : fs::path();
  for (std::size_t i = 0; i < n && i < comps.size(); ++i) out /= comps[i];
  return out;
}

// Whether `folder` is the home folder, as $HOME names it or as it resolves; never while $HOME is unset or empty.
bool is_home_folder(const fs::path& folder) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return false;
  if (same_path(folder, home)) return true;
  std::error_code ec;
  const auto canon = fs::canonical(home, ec);
  return !ec && same_path(folder, fm_strip_verbatim(canon));
}

// A file Python reads code from at every start: a ".pth" file or a customisation module right in the user's
// site-packages folder (".local/lib/python3.<minor>/site-packages"). `c` is lower-cased.
bool is_python_startup_file(const Components& c) {
  if (c.size() < 5) return false;
  const auto n = c.size();
  if (c[n - 5] != ".local" || c[n - 4] != "lib" || !c[n - 3].starts_with("python3.") || c[n - 2] != "site-packages") {
    return false;
  }
  return c.back().ends_with(".pth") || one_of(c.back(), kPythonStartupFiles);
}

Result<struct stat> lstat_path(const FmContext& ctx, const fs::path& p) {
  if (int err = injected_errno(ctx.fault, "lstat", p); err != 0) return fm_io_fail(err);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fm_io_fail(errno);
  return st;
}

Result<fs::path> canonical_path(const FmContext& ctx, const fs::path& p) {
  if (int err = injected_errno(ctx.fault, "canonical", p); err != 0) return fm_io_fail(err);
  std::error_code ec;
  auto out = fs::canonical(p, ec);
  if (ec) return fm_io_fail(ec.value());
  return fm_strip_verbatim(out);
}

// The names of a folder in directory order ("." and ".." left out); entries that cannot be read end the list.
Result<std::vector<std::string>> read_names(const FmContext& ctx, const fs::path& folder) {
  if (int err = injected_errno(ctx.fault, "opendir", folder); err != 0) return fm_io_fail(err);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return fm_io_fail(errno);
  std::vector<std::string> names;
  for (auto& e : util::collect_dir_entries(d)) names.push_back(std::move(e.name));
  ::closedir(d);
  return names;
}

std::uint64_t unix_seconds(const struct timespec& t) { return t.tv_sec > 0 ? static_cast<std::uint64_t>(t.tv_sec) : 0; }

std::string text_of(const fs::path& p) { return util::utf8_lossy(p.native()); }

bool is_stage_name(std::string_view name) {
  return name.size() == 24 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool fm_is_staging_fallback_name(std::string_view name) {
  return name.size() == kFmStagingName.size() + 7 && name.starts_with(kFmStagingName) &&
         name[kFmStagingName.size()] == '.';
}

bool fm_is_protected(const FmContext& ctx, const fs::path& path) {
  const auto raw = normal_components(path);
  if (raw.empty()) return false;
  const auto c = lowered(raw);
  if (contains_any(c, kProtectedDeepSeqs) || contains_any(c, kProtectedSeqs)) return true;
  if (std::any_of(c.begin(), c.end(), [](const std::string& n) { return fm_is_staging_fallback_name(n); })) return true;
  const auto own_app = util::to_lower(ctx.app_id);
  for (std::size_t i = 0; i + 1 < c.size(); ++i) {
    if (!one_of(c[i], kAppAnchors)) continue;
    const auto& app = c[i + 1];
    if (one_of(app, kProtectedApps) || one_of(app, kProtectedAppIds) || (!own_app.empty() && app == own_app)) {
      return true;
    }
  }
  const auto& last = c.back();
  if (one_of(last, kProtectedFiles)) return true;
  if (const auto dot = last.rfind('.');
      dot != std::string::npos && one_of(std::string_view(last).substr(dot + 1), kProtectedExtensions)) {
    return true;
  }
  if (ctx.data_dir && !ctx.data_dir->empty()) {
    if (at_or_below(path, *ctx.data_dir)) return true;
    std::error_code ec;
    const auto canon = fs::canonical(*ctx.data_dir, ec);
    if (!ec && at_or_below(path, fm_strip_verbatim(canon))) return true;
  }
  return false;
}

bool fm_is_startup_location(const fs::path& path) {
  const auto c = lowered(normal_components(path));
  if (c.empty()) return false;
  if (contains_any(c, kStartupDeepSeqs) || contains_any(c, kStartupSeqs) || contains_any(c, kSessionSeqs)) return true;
  if (is_python_startup_file(c)) return true;
  if (one_of(c.back(), kShellStartupFiles)) {
    if (const auto parent = parent_of(path); parent && is_home_folder(*parent)) return true;
  }
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (one_of(c[i], kShellStartupFolders) && is_home_folder(leading_components(path, i))) return true;
  }
  return false;
}

bool fm_is_place_root(const FmContext& ctx, const fs::path& path) {
  if (!parent_of(path)) return true;
  if (!ctx.place_dir) return false;
  for (std::string_view place : {"home", "desktop", "documents", "downloads"}) {
    const auto dir = ctx.place_dir(place);
    if (!dir) continue;
    std::error_code ec;
    auto canon = fs::canonical(*dir, ec);
    const auto folder = ec ? *dir : fm_strip_verbatim(canon);
    if (same_path(path, folder)) return true;
  }
  return false;
}

Result<void> fm_protected_check(const FmContext& ctx, const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    auto canon = canonical_path(ctx, p);
    if (!canon) return fail(canon.error());
    if (fm_is_protected(ctx, *canon)) return fail("protected");
    if (fm_is_startup_location(*canon)) return fail("autostart");
    auto st = lstat_path(ctx, *canon);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    const fs::path& root = *canon;
    auto walked = fm_walk(ctx, root, {}, 0, [&](const fs::path& rel) -> Result<void> {
      const auto inside = root / rel;
      if (fm_is_protected(ctx, inside)) return fail("protected");
      if (fm_is_startup_location(inside)) return fail("autostart");
      return {};
    });
    if (!walked) return walked;
  }
  return {};
}

Result<fs::path> fm_parse_path(std::string_view text) {
  if (text.empty() || text.size() > kFmPathMaxBytes || text.front() != '/') return fail("bad_path");
  if (text.find('\0') != std::string_view::npos) return fail("bad_path");
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    if (text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return fail("bad_path");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return fs::path(std::string(text));
}

Result<fs::path> fm_resolve_path(const FmContext& ctx, std::string_view text) {
  auto parsed = fm_parse_path(text);
  if (!parsed) return parsed;
  if (fm_is_protected(ctx, *parsed)) return fail("protected");
  auto canon = canonical_path(ctx, *parsed);
  if (!canon) return canon;
  if (fm_is_protected(ctx, *canon)) return fail("protected");
  return canon;
}

Result<fs::path> fm_source_check(const FmContext& ctx, std::string_view text) {
  auto parsed = fm_parse_path(text);
  if (!parsed) return parsed;
  if (fm_is_protected(ctx, *parsed)) return fail("protected");
  const auto comps = normal_components(*parsed);
  const auto parent = parent_of(*parsed);
  if (comps.empty() || !parent) return fail("bad_path");
  auto folder = fm_resolve_path(ctx, parent->native());
  if (!folder) return folder;
  const auto joined = *folder / comps.back();
  auto st = lstat_path(ctx, joined);
  if (!st) return fail(st.error());
  if (S_ISLNK(st->st_mode)) {
    if (fm_is_protected(ctx, joined)) return fail("protected");
    return joined;
  }
  return fm_resolve_path(ctx, text);
}

Result<fs::path> fm_target_check(const FmContext& ctx, const fs::path& source, std::string_view name) {
  if (fm_is_place_root(ctx, source)) return fail("bad_path");
  if (fm_is_protected(ctx, source)) return fail("protected");
  if (fm_is_startup_location(source)) return fail("autostart");
  const auto parent = parent_of(source);
  if (!parent) return fail("bad_path");
  auto target = fm_name_check(ctx, *parent, name);
  if (!target) return target;
  // Only a change of letter case may name an existing entry: on a case-insensitive volume that is the source.
  if (util::to_lower(target->native()) != util::to_lower(source.native()) && lstat_path(ctx, *target)) {
    return fail("exists");
  }
  auto st = lstat_path(ctx, source);
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode)) {
    const fs::path& to = *target;
    auto walked = fm_walk(ctx, source, {}, 0, [&](const fs::path& rel) -> Result<void> {
      if (fm_is_protected(ctx, source / rel) || fm_is_protected(ctx, to / rel)) return fail("protected");
      if (fm_is_startup_location(to / rel)) return fail("autostart");
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  return target;
}

bool fm_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kFmNameMaxBytes || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(b)) != std::string_view::npos) return false;
  }
  return true;
}

Result<fs::path> fm_name_check(const FmContext& ctx, const fs::path& folder, std::string_view name) {
  if (!fm_valid_name(name)) return fail("bad_name");
  auto joined = folder / std::string(name);
  if (fm_is_protected(ctx, joined)) return fail("protected");
  if (fm_is_startup_location(joined)) return fail("autostart");
  return joined;
}

fs::path fm_strip_verbatim(const fs::path& path) {
  const std::string& s = path.native();
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (s.starts_with(kUnc)) return fs::path("\\\\" + s.substr(kUnc.size()));
  if (s.starts_with(kVerbatim) && s.size() >= kVerbatim.size() + 2 && s[kVerbatim.size() + 1] == ':') {
    const char drive = util::ascii_lower(s[kVerbatim.size()]);
    if (drive >= 'a' && drive <= 'z') return fs::path(s.substr(kVerbatim.size()));
  }
  return path;
}

Result<void> fm_walk(const FmContext& ctx, const fs::path& root, const fs::path& rel, int depth,
                     const FmVisitor& visit) {
  if (depth > kFmWalkMaxDepth) return fail("too_deep");
  const auto folder = rel.empty() ? root : root / rel;
  auto names = read_names(ctx, folder);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    const auto child = rel / name;
    if (auto v = visit(child); !v) return v;
    auto st = lstat_path(ctx, folder / name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (auto sub = fm_walk(ctx, root, child, depth + 1, visit); !sub) return sub;
  }
  return {};
}

Result<FmListing> fm_list_dir(const FmContext& ctx, const fs::path& folder) {
  if (int err = injected_errno(ctx.fault, "opendir", folder); err != 0) return fm_io_fail(err);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return fm_io_fail(errno);
  FmListing out;
  out.path = text_of(folder);
  const auto parent = parent_of(folder);
  out.parent = parent ? text_of(*parent) : std::string();
  const auto listed = util::collect_dir_entries(d);
  ::closedir(d);
  for (const auto& entry : listed) {
    const std::string_view raw(entry.name);
    if (out.entries.size() >= kFmListMaxEntries) {
      out.more = true;
      break;
    }
    const auto full = folder / std::string(raw);
    auto examined = lstat_path(ctx, full);
    if (!examined) continue;
    struct stat st = *examined;
    if (S_ISLNK(st.st_mode)) {
      // Followed for type, size and time; a dangling link keeps its own.
      struct stat target {};
      if (::stat(full.c_str(), &target) == 0) st = target;
    }
    FmDirEntry e;
    e.name = util::utf8_lossy(raw);
    e.path = text_of(full);
    e.dir = S_ISDIR(st.st_mode);
    e.size = e.dir ? 0 : static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    e.mtime = unix_seconds(st.st_mtim);
    e.hidden = raw.front() == '.';
    e.prot = fm_is_protected(ctx, full);
    if (!e.prot) {
      std::error_code ec;
      const auto canon = fs::canonical(full, ec);
      e.prot = !ec && fm_is_protected(ctx, fm_strip_verbatim(canon));
    }
    out.entries.push_back(std::move(e));
  }
  fm_sort_listing(out.entries);
  return out;
}

FmListing fm_named_places(const FmContext& ctx) {
  FmListing out;
  out.parent = std::nullopt;
  auto keep = [&](std::string name, const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const auto text = text_of(folder);
    if (std::any_of(out.entries.begin(), out.entries.end(), [&](const FmDirEntry& e) { return e.path == text; })) {
      return;
    }
    out.entries.push_back(FmDirEntry{std::move(name), text, true, 0, 0, false, false});
  };
  for (std::string_view place : {"home", "desktop", "documents", "downloads"}) {
    if (!ctx.place_dir) break;
    if (auto dir = ctx.place_dir(place)) keep(std::string(place), *dir);
  }
  keep("/", "/");
  return out;
}

Result<fs::path> fm_mkdir(const FmContext& ctx, const fs::path& folder, std::string_view name) {
  auto target = fm_name_check(ctx, folder, name);
  if (!target) return target;
  if (int err = injected_errno(ctx.fault, "mkdir", *target); err != 0) return fm_io_fail(err);
  if (::mkdir(target->c_str(), 0777) != 0) return fm_io_fail(errno);
  return target;
}

Result<fs::path> fm_rename(const FmContext& ctx, const fs::path& source, std::string_view name) {
  auto target = fm_target_check(ctx, source, name);
  if (!target) return target;
  if (int err = injected_errno(ctx.fault, "rename", *target); err != 0) return fm_io_fail(err);
  // A file that appeared after the checks, or another file differing only in letter case, is never replaced.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0) return target;
  const int err = errno;
  if (err != EEXIST && err != EINVAL) return fm_io_fail(err);
  // EEXIST from the source itself (a case-insensitive volume), or a volume without the flag (EINVAL).
  struct stat from {
  }, to{};
  if (::lstat(source.c_str(), &from) != 0) return fm_io_fail(errno);
  const bool to_exists = ::lstat(target->c_str(), &to) == 0;
  if (to_exists && (from.st_dev != to.st_dev || from.st_ino != to.st_ino)) return fail("exists");
  if (err == EEXIST && !to_exists) return fm_io_fail(err);
  if (::rename(source.c_str(), target->c_str()) != 0) return fm_io_fail(errno);
  return target;
}

namespace {

// Removes everything inside the open folder `dfd` (at `at`), every step relative to a folder opened without
// following a link: a folder swapped for a link meanwhile is removed as the link, never followed. A protected
// entry or a tree deeper than the walk's limit that appeared since the check stops the removal.
Result<void> empty_folder_at(const FmContext& ctx, int dfd, const fs::path& at, int depth) {
  if (depth > kFmWalkMaxDepth) return fail("too_deep");
  const int listing = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fm_io_fail(errno);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int err = errno;
    ::close(listing);
    return fm_io_fail(err);
  }
  int read_error = 0;
  const auto entries = util::collect_dir_entries(d, &read_error);
  ::closedir(d);
  if (read_error != 0) return fm_io_fail(read_error);
  for (const auto& e : entries) {
    const fs::path full = at / e.name;
    if (fm_is_protected(ctx, full)) return fail("protected");
    if (int err = injected_errno(ctx.fault, "remove", full); err != 0) return fm_io_fail(err);
    struct stat st {};
    if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fm_io_fail(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      util::UniqueFd child(::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) {
        if (auto sub = empty_folder_at(ctx, child.get(), full, depth + 1); !sub) return sub;
        if (::unlinkat(dfd, e.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        return fm_io_fail(errno);
      }
      if (errno != ELOOP && errno != ENOTDIR) return fm_io_fail(errno);
      // Swapped for something else since the look: removed as what it is now.
    }
    if (::unlinkat(dfd, e.name.c_str(), 0) != 0 && errno != ENOENT) return fm_io_fail(errno);
  }
  return {};
}

}  // namespace

Result<void> fm_delete(const FmContext& ctx, const fs::path& path) {
  if (fm_is_place_root(ctx, path)) return fail("bad_path");
  if (fm_is_protected(ctx, path)) return fail("protected");
  auto st = lstat_path(ctx, path);
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode)) {
    auto walked = fm_walk(ctx, path, {}, 0, [&](const fs::path& rel) -> Result<void> {
      if (fm_is_protected(ctx, path / rel)) return fail("protected");
      return {};
    });
    if (!walked) return walked;
    if (int err = injected_errno(ctx.fault, "remove", path); err != 0) return fm_io_fail(err);
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fm_io_fail(errno);
    if (auto emptied = empty_folder_at(ctx, fd.get(), path, 0); !emptied) return emptied;
    if (::rmdir(path.c_str()) != 0) return fm_io_fail(errno);
    return {};
  }
  if (int err = injected_errno(ctx.fault, "remove", path); err != 0) return fm_io_fail(err);
  if (::unlink(path.c_str()) != 0) return fm_io_fail(errno);
  return {};
}

Result<FmCollection> fm_collect_download(const FmContext& ctx, const fs::path& path) {
  const auto comps = normal_components(path);
  if (comps.empty()) return fail("bad_path");
  FmCollection out;
  std::uint64_t total = 0;
  if (auto r = fm_collect_entry(ctx, path, util::utf8_lossy(comps.back()), out, total); !r) return fail(r.error());
  if (out.entries.empty()) return fail("protected");
  return out;
}

Result<void> fm_collect_entry(const FmContext& ctx, const fs::path& path, const std::string& rel, FmCollection& out,
                              std::uint64_t& total) {
  if (out.entries.size() >= kFmDownloadMaxEntries) return fail("too_many");
  auto st = lstat_path(ctx, path);
  if (!st) return fail(st.error());
  if (S_ISLNK(st->st_mode)) return {};
  if (fm_is_protected(ctx, path)) {
    ++out.skipped;
    return {};
  }
  const auto index = static_cast<std::uint32_t>(out.entries.size());
  if (S_ISDIR(st->st_mode)) {
    out.entries.push_back(session::FileEntry{index, rel, 0, true});
    out.host_paths.emplace_back();
    auto names = read_names(ctx, path);
    if (!names) return fail(names.error());
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (auto r = fm_collect_entry(ctx, path / name, rel + "/" + util::utf8_lossy(name), out, total); !r) return r;
    }
    return {};
  }
  if (!S_ISREG(st->st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
  total += size;
  if (total > kFmDownloadMaxBytes) return fail("too_large");
  out.entries.push_back(session::FileEntry{index, rel, size, false});
  out.host_paths.push_back(path);
  return {};
}

fs::path fm_stage_path(const fs::path& staging, const fs::path& target,
                       const std::vector<session::FileEntry>& entries) {
  session::BlobDigest digest;
  auto feed = [&](std::string_view s) {
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  feed(text_of(target));
  for (const auto& e : entries) {
    feed("\n");
    feed(e.path);
    feed("\t");
    feed(std::to_string(e.size));
    feed("\t");
    feed(e.dir ? "true" : "false");
  }
  return staging / digest.finish_hex().substr(0, 24);
}

void fm_purge_stale(const fs::path& folder, std::chrono::system_clock::time_point now) {
  const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) - kFmStaleAge;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  for (auto& e : util::collect_dir_entries(d)) {
    if (!is_stage_name(e.name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (std::chrono::seconds(st.st_mtim.tv_sec) < cutoff) stale.push_back(std::move(e.name));
  }
  ::closedir(d);
  // Removed through descriptors opened without following links, as everywhere else in the file manager.
  for (const auto& name : stale) remove_tree_nofollow(folder / name);
}

}  // namespace pontra::transfer
