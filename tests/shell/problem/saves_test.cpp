// The report, screenshot, recovery-key and package saves over the real command table with a scripted save
// dialog, on real files; the proposed names and the private write with failures injected at each step.

#include "shell/problem/saves.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "../commands/command_fixture.hpp"
#include "crypto/encoding.hpp"
#include "engine/util/json.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReport = R"({"lang":"pl","number":"20261216-0930","client":{"computer":"biuro-01"}})";

std::string b64(std::string_view bytes) { return crypto::base64_padded_encode(crypto::as_bytes(bytes)); }

std::string args(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.emplace_back(k, v);
  return json::write(json::Value(std::move(o)));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The save lines this program logged (the renderer's own lines have another target).
std::vector<std::string> save_lines() {
  std::vector<std::string> out;
  for (const LogRecord& r : LogCapture::get().take()) {
    if (r.target.starts_with("dunmar_remote_lib")) out.push_back(r.target + ": " + r.message);
  }
  return out;
}

TEST(ProblemFileName, KeepsSafeAsciiUpToEightyAndTrimsDots) {
  struct Case {
    std::string name;
    std::string proposed;
  };
  const Case cases[] = {
      {"Raport: 12/3 (kopia).txt", "Raport123kopia.txt"},
      {"zażółć gęślą.txt", "zagl.txt"},
      {"../../etc/passwd", "etcpasswd"},
      {".hidden.", "hidden"},
      {"a..b_c-d", "a..b_c-d"},
      {"...", "f"},
      {"", "f"},
      {"żółć", "f"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(80, '.') + "abc", "f"},
      {std::string(79, '.') + "abc", "a"},
      {"C:\\Users\\x\\key.txt", "CUsersxkey.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(problem::problem_file_name(c.name, "f"), c.proposed) << c.name;
}

class PrivateFile : public ::testing::Test {
 protected:
  fs::path target() const { return dir_ / "Pontra-klucz-ratunkowy.txt"; }
  TempDir dir_;
};

TEST_F(PrivateFile, OwnerOnlyUnderTheUmaskAndAStaleTemporaryGoesFirst) {
  const fs::path stale = util::process_temp_path(target(), ::getpid());
  EXPECT_EQ(stale.filename(), "Pontra-klucz-ratunkowy.tmp" + std::to_string(::getpid()));
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case& c : {Case{0, 0600}, Case{022, 0600}, Case{0277, 0400}}) {
    fs::remove(target());
    put(stale, "pozostałość");
    ::chmod(stale.c_str(), 0644);
    const mode_t saved = ::umask(c.umask);
    auto written = problem::write_private_file(target(), "ABCD-EFGH");
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(slurp(target()), "ABCD-EFGH");
    EXPECT_EQ(mode_of(target()), c.mode) << std::oct << c.umask;
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Pontra-klucz-ratunkowy.txt"});
  }
}

TEST_F(PrivateFile, AFailedStepLeavesTheTargetTheFolderAndNoTemporary) {
  put(target(), "stary klucz");
  ::chmod(dir_.path().c_str(), 0750);
  for (const char* step : {"create", "write", "fsync", "rename"}) {
    auto written =
        problem::write_private_file(target(), "nowy klucz", [&](std::string_view s) { return s == step ? EACCES : 0; });
    ASSERT_FALSE(written) << step;
    EXPECT_EQ(written.error().message, std::strerror(EACCES)) << step;
    EXPECT_EQ(slurp(target()), "stary klucz") << step;
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Pontra-klucz-ratunkowy.txt"}) << step;
    EXPECT_EQ(mode_of(dir_.path()), 0750u) << step;
  }
  // The chosen folder is never made.
  auto missing = problem::write_private_file(dir_ / "brak" / "klucz.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(dir_ / "brak"));
}

// A report or screenshot saved over an earlier file on a disk that fills part-way (a file size limit in a child
// process stands in for the full disk): the earlier file stays byte for byte, no temporary file is left, and the
// reason reaches the caller.
TEST(PlainFile, AWriteThatFailsPartWayLeavesTheEarlierFileAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "raport.pdf";
  put(target, "earlier report");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = problem::write_plain_file(target, std::string(64 * 1024, 'n'));
    ::_exit(!written && written.error().message == std::strerror(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(target), "earlier report");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"raport.pdf"});

  // Without the limit the same write replaces it whole, with the permissions of any file the user makes.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(problem::write_plain_file(target, "new report").has_value());
  ::umask(old_mask);
  EXPECT_EQ(slurp(target), "new report");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"raport.pdf"});
}

class ReportFileSaves : public CommandTest {
 protected:
  ReportFileSaves() { LogCapture::get().take(); }
  ~ReportFileSaves() override { ui::set_file_dialogs(nullptr); }
  TempDir out_;
};

TEST_F(ReportFileSaves, BadInputsAnswerBeforeAnyDialog) {
  auto asked = ScriptedDialogs::install(out_ / "x");
  struct Case {
    const char* command;
    std::string args;
    std::string answer;
  };
  const std::string gif = b64("GIF89a");
  const Case cases[] = {
      {"report_pdf", args({{"json", R"({"technician":null})"}}), err("bad_report")},
      {"report_save", args({{"json", R"({"technician":null})"}, {"name", "r.pdf"}}), err("bad_report")},
      {"screenshot_save", args({{"png", gif}, {"name", "s.png"}}), err("not png")},
      {"screenshot_save", args({{"png", b64("\x89PN")}, {"name", "s.png"}}), err("not png")},
      {"screenshot_save", args({{"png", "data:image/png;base64," + b64("\x89PNG")}, {"name", "s.png"}}), ""},
      {"screenshot_save", args({{"png", "iVBORw"}, {"name", "s.png"}}), ""},
      {"problem_save", args({{"name", "p.gz"}, {"data", "H4sI="}}), ""},
  };
  for (const Case& c : cases) {
    const std::string got = call(c.command, c.args);
    if (c.answer.empty()) {
      // The decoder's own wording.
      const std::string refused = err("");
      EXPECT_TRUE(got.starts_with(refused.substr(0, refused.size() - 2)) && got != refused) << c.command << " " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.command;
    }
  }
  EXPECT_TRUE(asked->requests().empty());
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(ReportFileSaves, CancelledDialogSavesAndLogsNothing) {
  struct Case {
    const char* command;
    std::string args;
    const char* answer;
  };
  const Case cases[] = {
      {"report_save", args({{"json", kReport}, {"name", "r.pdf"}}), "false"},
      {"recovery_key_save", args({{"name", "k.txt"}, {"content", "KEY"}}), "false"},
      {"screenshot_save", args({{"png", b64("\x89PNG")}, {"name", "s.png"}}), "null"},
      {"problem_save", args({{"name", "p.gz"}, {"data", b64("gz")}}), "null"},
  };
  for (std::optional<fs::path> answer : {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
    auto asked = ScriptedDialogs::install(answer);
    for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), ok(c.answer)) << c.command;
    EXPECT_EQ(asked->requests().size(), std::size(cases));
  }
  EXPECT_TRUE(save_lines().empty());
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(ReportFileSaves, EachSaveAsksWithItsFilterWritesAndLogsItsLine) {
  struct Case {
    const char* command;
    std::string args;
    const char* file;
    std::string suggested;
    const char* filter;
    const char* extension;
    std::string answer;
    std::string bytes;  // empty: a PDF
    const char* line;
  };
  const fs::path gz = out_ / "zgłoszenie.gz";
  const std::string not_gzip("nie gzip\x00\xff", 10);
  const Case cases[] = {
      {"report_save", args({{"json", kReport}, {"name", "Raport: 12/3.pdf"}}), "raport.pdf", "Raport: 12/3.pdf", "PDF",
       "pdf", "true", "", "dunmar_remote_lib: raport PDF zapisany"},
      {"screenshot_save", args({{"png", b64("\x89PNG")}, {"name", "ekran 1.png"}}), "ekran.png", "ekran 1.png", "PNG",
       "png", R"("ekran.png")", "\x89PNG", "dunmar_remote_lib: zrzut ekranu zapisany"},
      {"recovery_key_save", args({{"name", ""}, {"content", "klucz ąę"}}), "klucz.txt", "Pontra-klucz-ratunkowy.txt",
       "TXT", "txt", "true", "klucz ąę", "dunmar_remote_lib::problem: plik z kluczem ratunkowym zapisany na dysk"},
      {"problem_save", args({{"name", "Zgłoszenie 5/2025"}, {"data", b64(not_gzip)}}), "zgłoszenie.gz",
       "Zgoszenie52025", "gzip", "gz", json::write(json::Value(gz.string())), not_gzip,
       "dunmar_remote_lib::problem: paczka zgłoszenia problemu zapisana na dysk"},
      {"problem_save", args({{"name", ""}, {"data", ""}}), "zgłoszenie.gz", "pontra-zgloszenie.gz", "gzip", "gz",
       json::write(json::Value(gz.string())), "",
       "dunmar_remote_lib::problem: paczka zgłoszenia problemu zapisana na dysk"},
  };
  for (const Case& c : cases) {
    const fs::path file = out_ / c.file;
    // A larger file already there is replaced whole.
    put(file, std::string(3 << 20, 'x'));
    auto asked = ScriptedDialogs::install(file);
    EXPECT_EQ(call(c.command, c.args), ok(c.answer)) << c.command;
    ASSERT_EQ(asked->requests().size(), 1u) << c.command;
    const ui::SaveRequest request = asked->requests().front();
    EXPECT_EQ(request.suggested_name, c.suggested) << c.command;
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, c.filter);
    EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{c.extension});
    const std::string saved = slurp(file);
    if (std::string_view(c.command) == "report_save") {
      EXPECT_TRUE(saved.starts_with("%PDF-"));
      EXPECT_EQ(saved.find("xxxx"), std::string::npos);
    } else {
      EXPECT_EQ(saved, c.bytes) << c.command;
    }
    EXPECT_EQ(save_lines(), std::vector<std::string>{c.line});
    fs::remove(file);
  }
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(ReportFileSaves, RecoveryKeyIsPrivateAndAFolderItCannotWriteAnswersTheError) {
  const fs::path key = out_ / "klucz.txt";
  put(util::process_temp_path(key, ::getpid()), "pozostałość");
  ScriptedDialogs::install(key);
  EXPECT_EQ(call("recovery_key_save", args({{"name", "k"}, {"content", "ABCD"}})), ok("true"));
  EXPECT_EQ(slurp(key), "ABCD");
  EXPECT_EQ(mode_of(key) & 0177, 0u);
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"klucz.txt"});

  // A regular file where the folder should be fails even for root; a missing folder is not made.
  const mode_t before = mode_of(out_.path());
  struct Case {
    fs::path chosen;
    int err;
  };
  for (const Case& c : {Case{key / "inny.txt", ENOTDIR}, Case{out_ / "brak" / "inny.txt", ENOENT}}) {
    ScriptedDialogs::install(c.chosen);
    EXPECT_EQ(call("recovery_key_save", args({{"name", "k"}, {"content", "EFGH"}})), err("err.save_no_folder"));
    EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"klucz.txt"});
  }
  EXPECT_EQ(mode_of(out_.path()), before);
  EXPECT_EQ(save_lines(),
            (std::vector<std::string>{
                "dunmar_remote_lib::problem: plik z kluczem ratunkowym zapisany na dysk",
                std::string("dunmar_remote_lib::problem: plik z kluczem ratunkowym nie został zapisany: ") +
                    std::strerror(ENOTDIR),
                std::string("dunmar_remote_lib::problem: plik z kluczem ratunkowym nie został zapisany: ") +
                    std::strerror(ENOENT)}));
}

}  // namespace
}  // namespace pontra::test
