// The recording commands over the real command table: a home folder of the test's own whose user-dirs.dirs names
// a videos folder, a scripted folder dialog, the guard driven through the remote-input cell and the session table,
// a stub "xdg-open" first on PATH (the real one would start a desktop program) and a stand-in host service.
#include "shell/rec/rec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "../commands/command_fixture.hpp"
#include "../support/fake_host.hpp"
#include "engine/host/cmd.hpp"
#include "engine/host/event.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/commands/host_events.hpp"
#include "engine/media/h264_stream.hpp"
#include "engine/mp4/mp4_streams.hpp"
#include "engine/util/run_program.hpp"
#include "shell/clipx/receive.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/ui/dialogs.hpp"
#include "support/eventually.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/tool_output.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// Answers the folder picker with `answer`, after running `during` (the moment the user looks at the dialog).
class FolderDialog final : public ui::FileDialogs {
 public:
  FolderDialog(std::optional<fs::path> answer, std::function<void()> during)
      : answer_(std::move(answer)), during_(std::move(during)) {}
  std::optional<std::vector<fs::path>> pick_files() override { return std::nullopt; }
  std::optional<fs::path> pick_save_path(const ui::SaveRequest&) override { return std::nullopt; }
  std::optional<fs::path> pick_folder(const fs::path& start) override {
    started_at = start;
    ++opened;
    if (during_) during_();
    return answer_;
  }
  std::optional<fs::path> started_at;
  int opened = 0;

 private:
  std::optional<fs::path> answer_;
  std::function<void()> during_;
};

class RecCommands : public CommandTest {
 protected:
  RecCommands() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "PATH"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(home_ / ".config");
    put(home_ / ".config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Wideo\"\n");
    fs::create_directories(bin_.path());
    put(bin_ / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", (bin_ / "opened").string()));
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin_.path().string() + ":" + saved_["PATH"]).c_str(), 1);
    clock_.set_wall(util::Clock::wall_time_point(std::chrono::milliseconds(kNowMs)));
    LogCapture::get().take();
  }
  ~RecCommands() override {
    rec::rec_finish_all();
    ui::set_file_dialogs(nullptr);
    ::unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path folder() const { return home_ / "Wideo/Pontra"; }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }
  std::string path_arg(const fs::path& p) { return fmt::format(R"({{"path":{}}})", quoted(p.string())); }

  std::string in_window(std::string window, std::string name, std::string args = "{}") {
    ui::Invocation inv;
    inv.window = std::move(window);
    inv.command = std::move(name);
    inv.args = *json::parse(args);
    return call_in(table_, std::move(inv));
  }
  std::string push(const std::string& window, const mp4::Bytes& frame, std::optional<std::string> ts = "0") {
    ui::Invocation inv;
    inv.window = window;
    inv.command = "rec_push";
    inv.args = json::Value::object();
    inv.raw = true;
    if (ts) inv.headers.emplace_back("ts", *ts);
    inv.body.assign(frame.begin(), frame.end());
    return call_in(table_, std::move(inv));
  }
  // What the stub opened, one line a start, once `count` lines are there.
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    eventually([&] {
      lines.clear();
      std::istringstream in(slurp_or_empty(bin_ / "opened"));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= count;
    });
    return lines;
  }
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }
  static std::vector<std::string> messages(log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::get().take())
      if (r.level == level && r.target == rec::kRecLog) out.push_back(r.message);
    return out;
  }

  TempDir home_;
  TempDir bin_;
  std::map<std::string, std::string> saved_;
};

using mp4::test::annex_b;
using mp4::test::h264_idr;
using mp4::test::h264_p;
using mp4::test::h264_pps;
using mp4::test::h264_sps;

TEST(RecBaseName, CleansTrimsAndCuts) {
  const std::string letters200(200, 'a');
  const std::string polish200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ż";
    return s;
  }();
  std::string polish120;
  for (int i = 0; i < 120; ++i) polish120 += "ż";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(a/b\c:d*e?f"g<h>i|j)", "a-b-c-d-e-f-g-h-i-j"},
      {"  ..sesja 1..  ", "sesja 1"},
      {"  . sesja 1 .  ", " sesja 1 "},  // white space goes first, so the spaces inside the dots stay
      {"\u00a0\u2003name\u3000", "name"},
      {"a\tb", "a-b"},
      {"...", "Pontra"},
      {"", "Pontra"},
      {"  ", "Pontra"},
      {letters200, std::string(120, 'a')},
      {polish200, polish120},
      {std::string("a\x7f"
                   "b"),
       "a-b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rec::rec_base_name(in), out) << in;
}

TEST(RecTimestamp, HeaderIsDecimalMicrosecondsElseZero) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"+1500", 1500},
      {"1500", 1500},
      {"-5", 0},
      {"1.5", 0},
      {" 1", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"", 0},
  };
  for (const auto& [text, ts] : cases) EXPECT_EQ(clipx::header_number(&text).value_or(0), ts) << text;
  EXPECT_EQ(clipx::header_number(nullptr).value_or(0), 0u);
}

TEST_F(RecCommands, PushWaitsForAKeyFrameAndAnswersFalseWithoutARecording) {
  const auto idr = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});
  EXPECT_EQ(push("viewer-1", idr), ok("false")) << "before the start";
  EXPECT_EQ(in_window("viewer-1", "rec_start", R"({"name":"sesja: 1"})"), ok(quoted(folder().string())));
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(push("viewer-1", annex_b({h264_p(1)})), ok("true"));
  EXPECT_EQ(push("viewer-1", annex_b({h264_p(2)}), std::nullopt), ok("true"));
  EXPECT_TRUE(fs::is_empty(folder())) << "nothing is written before the key frame";
  EXPECT_EQ(push("viewer-1", idr, "+1500"), ok("false"));
  EXPECT_TRUE(fs::exists(folder() / "sesja- 1.mp4"));
  EXPECT_EQ(push("viewer-2", idr), ok("false")) << "another window records nothing";

  const std::string json_body = in_window("viewer-1", "rec_push", R"({"x":1})");
  EXPECT_EQ(json_body, err("raw"));

  EXPECT_EQ(in_window("viewer-1", "rec_stop"), ok(fmt::format("[{}]", quoted((folder() / "sesja- 1.mp4").string()))));
  EXPECT_EQ(push("viewer-1", idr), ok("false")) << "after the stop";
  EXPECT_EQ(in_window("viewer-1", "rec_stop"), ok("[]"));
  EXPECT_EQ(messages(log::Level::info),
            (std::vector<std::string>{fmt::format("[viewer-1] nagrywanie podglądu: start ({})", folder().string()),
                                      "[viewer-1] nagrywanie podglądu: koniec, pliki 1",
                                      "[viewer-1] nagrywanie podglądu: koniec, pliki 0"}));
}

// The disk fills up before the last fragment is written (here the process's file size limit): the file already
// holds the recording up to its earlier fragments, and the page still learns where it is.
TEST_F(RecCommands, AStopWhoseLastFragmentFailsStillReportsTheFiles) {
  const auto idr = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});
  ASSERT_EQ(in_window("viewer-1", "rec_start", R"({"name":"pelny"})"), ok(quoted(folder().string())));
  ASSERT_EQ(push("viewer-1", idr, "0"), ok("false"));
  ASSERT_EQ(push("viewer-1", annex_b({h264_p(1)}), "33000"), ok("false"));
  const fs::path file = folder() / "pelny.mp4";
  ASSERT_TRUE(fs::exists(file));

  FileSizeLimit full(fs::file_size(file));
  ASSERT_TRUE(full.ok());
  const std::string stopped = in_window("viewer-1", "rec_stop");
  full.lift();

  EXPECT_EQ(stopped, ok(fmt::format("[{}]", quoted(file.string()))));
  const std::vector<LogRecord> lines = LogCapture::get().take();
  std::vector<std::string> warnings, ends;
  for (const auto& r : lines) {
    if (r.target != rec::kRecLog) continue;
    if (r.level == log::Level::warn) warnings.push_back(r.message);
    if (r.message.find("koniec") != std::string::npos) ends.push_back(r.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[viewer-1] nagrywanie podglądu: zamknięcie nieudane (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("), pliki 1")) << warnings[0];
  EXPECT_TRUE(ends.empty()) << "a failed recording is not logged as a normal end: " << ends[0];
}

// Frames that can no longer be written (the file size limit stands in for a full disk) are told once; the stop
// that follows says the recording broke off, not that it ended as asked.
TEST_F(RecCommands, ARecordingWhoseFramesFailToWriteDoesNotEndLikeANormalStop) {
  const auto idr = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});
  ASSERT_EQ(in_window("viewer-1", "rec_start", R"({"name":"pelny"})"), ok(quoted(folder().string())));
  ASSERT_EQ(push("viewer-1", idr, "0"), ok("false"));
  const fs::path file = folder() / "pelny.mp4";
  ASSERT_TRUE(fs::exists(file));
  LogCapture::get().take();

  FileSizeLimit full(fs::file_size(file));
  ASSERT_TRUE(full.ok());
  std::vector<std::string> answers;
  for (int i = 1; i <= 4; ++i) {
    answers.push_back(push("viewer-1", i % 2 ? annex_b({h264_p(i)}) : idr, std::to_string(i * 1'100'000)));
  }
  full.lift();
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [](const std::string& a) { return a.starts_with(err("").substr(0, 7)); }))
      << answers[0] << " " << answers[1];
  in_window("viewer-1", "rec_stop");

  std::vector<std::string> warnings, infos;
  for (const auto& r : LogCapture::get().take()) {
    if (r.target != rec::kRecLog) continue;
    (r.level == log::Level::warn ? warnings : infos).push_back(r.message);
  }
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("[viewer-1] nagrywanie podglądu: zapis nieudany (")) << warnings[0];
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("zapis nieudany") != std::string::npos; }),
            1);
  EXPECT_TRUE(warnings.back().find("pliki 1") != std::string::npos) << warnings.back();
  EXPECT_TRUE(infos.empty()) << infos[0];
}

TEST_F(RecCommands, ReplacedDestroyedAndLeftRecordingsKeepTheirLastFragment) {
  const auto idr = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});
  auto record_some = [&](const std::string& window, const std::string& name) {
    EXPECT_EQ(in_window(window, "rec_start", fmt::format(R"({{"name":"{}"}})", name)), ok(quoted(folder().string())));
    EXPECT_EQ(push(window, idr, "0"), ok("false"));
    EXPECT_EQ(push(window, annex_b({h264_p(2)}), "33333"), ok("false"));
  };
  auto has_fragment = [&](const std::string& name) {
    return slurp_or_empty(folder() / name).find("moof") != std::string::npos;
  };
  record_some("viewer-1", "first");
  record_some("viewer-1", "second");
  EXPECT_TRUE(has_fragment("first.mp4")) << "a second start closes the first recording";
  app::rec_finish_window("viewer-1");
  EXPECT_TRUE(has_fragment("second.mp4"));
  EXPECT_EQ(in_window("viewer-1", "rec_stop"), ok("[]"));

  record_some("main", "exit");
  EXPECT_FALSE(has_fragment("exit.mp4"));
  app::rec_finish_all();
  EXPECT_TRUE(has_fragment("exit.mp4"));
}

TEST_F(RecCommands, PlayRevealAndInfoTakeOnlyRecordingsInsideTheFolder) {
  EXPECT_EQ(call("rec_dir"), ok(quoted(folder().string())));
  TempDir outside;
  put(folder() / "a.mp4", "12345");
  put(folder() / "A.MP4", "");
  put(folder() / ".mp4", "");
  put(outside / "far.mp4", "");
  fs::create_directories(folder() / "sub");
  fs::create_symlink(outside / "far.mp4", folder() / "link.mp4");
  const fs::path dotted = folder() / "sub/../a.mp4";
  struct Case {
    fs::path path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {folder() / "a.mp4", ok("null")},
      {dotted, ok("null")},
      {folder() / "A.MP4", err("not_recording")},
      {folder() / ".mp4", err("not_recording")},
      {folder() / "link.mp4", err("not_recording")},
      {outside / "far.mp4", err("not_recording")},
      {folder() / "sub", err("not_recording")},
      {folder() / "none.mp4", err("not_found")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("rec_play", path_arg(c.path)), c.answer) << c.path;
  EXPECT_EQ(call("rec_play", R"({"path":"a\u0000.mp4"})"), err("not_found"));
  EXPECT_EQ(call("rec_reveal", path_arg(dotted)), ok("null"));
  EXPECT_EQ(call("rec_open_dir"), ok("null"));
  const std::string a = fs::canonical(folder() / "a.mp4").string();
  // The starts run on their own, so their lines may come in any order.
  auto lines = opened(4);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{a, a, fs::canonical(folder()).string(), folder().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  EXPECT_EQ(call("rec_file_info", path_arg(dotted)), ok(R"({"name":"a.mp4","size":5})"));
  EXPECT_EQ(call("rec_file_info", path_arg(folder() / "A.MP4")), err("not_recording"));
}

// Recordings finished in the old folder, the viewer's own and the host's of a session here, still play after the
// folder setting changed; History learns the host's by its session. A path the program never wrote is refused,
// also when a page put it in its journal, and so is a kept name that now leads somewhere else.
TEST_F(RecCommands, RecordingsWrittenBeforeTheFolderChangedStillPlay) {
  const auto idr = annex_b({h264_sps(160, 120), h264_pps(), h264_idr(1)});
  ASSERT_EQ(in_window("viewer-1", "rec_start", R"({"name":"stara"})"), ok(quoted(folder().string())));
  ASSERT_EQ(push("viewer-1", idr), ok("false"));
  const fs::path viewer_file = folder() / "stara.mp4";
  ASSERT_EQ(in_window("viewer-1", "rec_stop"), ok(fmt::format("[{}]", quoted(viewer_file.string()))));

  // The host service reports the recording it made of session s7 into the folder of that time.
  const fs::path host_file = folder() / "host.mp4";
  put(host_file, "moov");
  const std::string host_canonical = fs::canonical(host_file).string();
  const std::string viewer_canonical = fs::canonical(viewer_file).string();
  host::event::LocalRecording finished{"s7", false, {host_file.string(), (folder() / "gone.mp4").string()}, {}};
  auto done = std::make_shared<std::atomic<bool>>(false);
  app_->runtime()->spawn([](app::App& a, host::HostEvent e, std::shared_ptr<std::atomic<bool>> flag)
                             -> rt::Awaitable<void> {
    commands::EventBridge bridge;
    co_await commands::on_host_event(a, std::move(e), std::move(bridge));
    *flag = true;
  }(*app_, finished, done));
  ASSERT_TRUE(eventually([&] { return done->load(); }));

  put(folder() / "never.mp4", "");
  TempDir elsewhere;
  put(elsewhere / "secret.mp4", "");
  const fs::path moved = home_ / "Nowe";
  state().config.with([&](config::Config& c) { c.record_dir = moved.string(); });
  EXPECT_EQ(call("rec_dir"), ok(quoted(moved.string())));

  EXPECT_EQ(call("rec_list", R"({"session":"s7"})"), ok(fmt::format("[{}]", quoted(host_canonical))));
  EXPECT_EQ(call("rec_list", R"({"session":"s8"})"), ok("[]"));
  EXPECT_EQ(call("rec_list", R"({"session":""})"), ok("[]")) << "the viewer's own are listed by its journal";

  const std::string appended = call(
      "journal_append",
      fmt::format(R"({{"session":"s1","started":1,"head":{{}},"entries":[{{"k":"recording","t":2,"files":[{}]}}]}})",
                  quoted((elsewhere / "secret.mp4").string())));
  ASSERT_EQ(appended, ok("null"));
  // A kept recording whose name now leads out of the folder is not the recording that was kept.
  EXPECT_EQ(call("rec_play", path_arg(host_file)), ok("null"));
  fs::remove(host_file);
  fs::create_symlink(elsewhere / "secret.mp4", host_file);

  struct Case {
    fs::path path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {viewer_file, ok("null")},
      {folder() / "sub/../stara.mp4", ok("null")},
      {folder() / "never.mp4", err("not_recording")},
      {elsewhere / "secret.mp4", err("not_recording")},
      {host_file, err("not_recording")},
  };
  fs::create_directories(folder() / "sub");
  for (const auto& c : cases) EXPECT_EQ(call("rec_play", path_arg(c.path)), c.answer) << c.path;
  auto lines = opened(3);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{host_canonical, viewer_canonical, viewer_canonical}));
}

TEST_F(RecCommands, WithoutAVideosFolderSetUpRecordingsGoToVideosInTheHomeFolder) {
  for (const char* dirs : {"", "XDG_DESKTOP_DIR=\"$HOME/Pulpit\"\n"}) {
    put(home_ / ".config/user-dirs.dirs", dirs);
    EXPECT_EQ(call("rec_dir"), ok(quoted((home_ / "Videos/Pontra").string()))) << dirs;
  }
  fs::remove(home_ / ".config/user-dirs.dirs");
  EXPECT_EQ(in_window("viewer-1", "rec_start", R"({"name":"bez"})"), ok(quoted((home_ / "Videos/Pontra").string())));
  EXPECT_TRUE(fs::is_directory(home_ / "Videos/Pontra"));
}

TEST_F(RecCommands, AnEmptyRecordDirIsTheWorkingDirectory) {
  state().config.with([](config::Config& c) { c.record_dir = ""; });
  EXPECT_EQ(call("rec_dir"), ok(R"("")"));
  put(dir_ / "here.mp4", "");
  EXPECT_EQ(call("rec_file_info", path_arg(dir_ / "here.mp4")), err(std::strerror(ENOENT)));
}

TEST_F(RecCommands, PickedFolderIsSavedUnlessTheGuardRefusesBeforeOrAfterTheDialog) {
  const fs::path chosen = home_ / "Nagrania";
  // Refused before the dialog: remote input a moment ago.
  auto dialog = std::make_unique<FolderDialog>(chosen, nullptr);
  FolderDialog* shown = dialog.get();
  ui::set_file_dialogs(std::move(dialog));
  cells_.last_remote_input_ms->store(kNowMs - 2'000);
  EXPECT_EQ(call("rec_pick_dir"), ok("null"));
  EXPECT_EQ(shown->opened, 0);
  cells_.last_remote_input_ms->store(0);

  // Refused after it: a session began while the dialog was open.
  ui::set_file_dialogs(std::make_unique<FolderDialog>(chosen, [this] {
    state().sessions.with([](auto& s) {
      app::SessionInfo info;
      info.session = "s1";
      s.emplace("s1", std::move(info));
    });
  }));
  EXPECT_EQ(call("rec_pick_dir"), ok("null"));
  EXPECT_EQ(messages(log::Level::warn),
            (std::vector<std::string>{"katalog nagrań: zmiana odrzucona (perm.local_only)",
                                      "katalog nagrań: zmiana odrzucona (err.access_after_session)"}));
  EXPECT_FALSE(state().config.copy().record_dir);
  state().sessions.with([](auto& s) { s.clear(); });

  ui::set_file_dialogs(std::make_unique<FolderDialog>(std::nullopt, nullptr));
  EXPECT_EQ(call("rec_pick_dir"), ok("null")) << "cancelled";

  dialog = std::make_unique<FolderDialog>(chosen, nullptr);
  shown = dialog.get();
  ui::set_file_dialogs(std::move(dialog));
  EXPECT_EQ(call("rec_pick_dir"), ok(quoted(chosen.string())));
  EXPECT_EQ(shown->started_at, folder());
  EXPECT_EQ(state().config.copy().record_dir, chosen.string());
  for (const char* file : {"config.json", "access.json"}) {
    EXPECT_NE(slurp_or_empty(dir_ / file).find(chosen.string()), std::string::npos) << file;
  }
  EXPECT_EQ(call("rec_dir"), ok(quoted(chosen.string())));
}

TEST_F(RecCommands, HostRecordAsksTheRunningHostToStartAndStop) {
  EXPECT_EQ(call("host_record", R"({"session":"s1","on":true,"name":"x"})"), ok("null")) << "no host service";
  FakeHost host;
  state().host.set(host.handle());
  EXPECT_EQ(call("host_record", R"({"session":"s1","on":true,"name":" a/b "})"), ok("null"));
  EXPECT_EQ(call("host_record", R"({"session":"s1","on":false,"name":"ignored"})"), ok("null"));
  ASSERT_TRUE(host.wait_count(2));
  host.with_commands([&](const std::vector<host::HostCmd>& cmds) {
    const auto* start = std::get_if<host::cmd::HostRecord>(&cmds[0]);
    ASSERT_TRUE(start && start->recording);
    EXPECT_EQ(start->session, "s1");
    EXPECT_EQ(start->recording->folder, folder());
    EXPECT_EQ(start->recording->name, "a-b");
    const auto* stop = std::get_if<host::cmd::HostRecord>(&cmds[1]);
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->recording);
  });
  const auto lines = messages(log::Level::info);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], fmt::format("sesja s1: nagrywanie hosta stop ({})", folder().string()));
  state().host.set(std::nullopt);
}

TEST_F(RecCommands, FramesOfOurEncoderGiveAFileThatPlays) {
  media::test::RampEncoder enc(160, 120);
  ASSERT_TRUE(enc.ok());
  ASSERT_EQ(in_window("viewer-9", "rec_start", R"({"name":"enc"})"), ok(quoted(folder().string())));
  constexpr int kFrames = 45;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(push("viewer-9", enc.next(i % 15 == 0), std::to_string(i * 33'333)), ok("false")) << i;
  }
  const std::string file = (folder() / "enc.mp4").string();
  ASSERT_EQ(in_window("viewer-9", "rec_stop"), ok(fmt::format("[{}]", quoted(file))));
  auto packets = tool_output({"ffprobe", "-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0", file});
  ASSERT_TRUE(packets);
  std::istringstream lines(*packets);
  std::vector<std::string> pts;
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) pts.push_back(l);
  ASSERT_EQ(pts.size(), std::size_t(kFrames));
  EXPECT_EQ(pts[1], "2999") << "the 'ts' header's microseconds at 90 kHz";
  EXPECT_TRUE(tool_output({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"}));
}

}  // namespace
}  // namespace pontra::test
