// The file-check module over real folder trees: counts, verdicts, names, filters, the shared text budget, progress,
// stops, and the checks the session makes before a run.

#include <gtest/gtest.h>

#include "engine/modules/module.hpp"
#include "engine/modules/travok/run.hpp"
#include "parse_json.hpp"
#include "travok_tree.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

// A tree with every outcome: two sound files, one damaged, one suspect, two of no kind (copies of each other).
void fixture(Tree& t) {
  t.file("docs/good.pdf", pdf()).file("docs/bad.png", damaged_png()).file("small.pdf", "%PD");
  t.file("photo.png", png(2, 2)).file("notes.txt", "same").file("sub/notes.txt", "same").file("sub/clip.mp4", mp4());
}

json::Value run_ok(const json::Value& args, ModuleRun& run) {
  auto r = tv::travok_run(args, run.ctx);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : json::Value();
}

// The report without its "path", as sorted compact JSON.
std::string without_path(json::Value v) {
  std::erase_if(*v.if_object(), [](const json::Member& m) { return m.key == "path"; });
  return json::write(v);
}

TEST(TravokRun, CountsVerdictsAndNames) {
  Tree t;
  fixture(t);
  ModuleRun run;
  const auto shown = run_ok(t.args(R"({"names":true,"duplicates":true})"), run);
  EXPECT_EQ(*shown.find("path"), json::Value(t.root().string()));
  EXPECT_EQ(without_path(shown),
            R"({"by_kind":{"mp4":{"checked":1,"damaged":0,"suspected":0},)"
            R"("pdf":{"checked":2,"damaged":0,"suspected":1},"png":{"checked":2,"damaged":1,"suspected":0}},)"
            R"("bytes":)" +
                std::to_string(pdf().size() + damaged_png().size() + 3 + png(2, 2).size() + mp4().size()) +
                R"(,"checked":5,"damaged":1,)"
                R"("duplicates":{"files":1,"groups":1,"list":[{"count":2,"files":["notes.txt","sub/notes.txt"],)"
                R"("size":4}],"truncated":false,"wasted":4},)"
                R"("healthy_percent":60,"items":[)"
                R"({"kind":"png","path":"docs/bad.png","problem":"bad_checksum","size":)" +
                std::to_string(damaged_png().size()) +
                R"(},{"kind":"pdf","path":"small.pdf","problem":"too_small","size":3,"suspected":true}],)"
                R"("mode":"quick","names_hidden":false,"no_access":0,"no_access_files":[],"offline":0,)"
                R"("quarantine":null,"skipped":2,"stopped":null,"suspected":1,"truncated":false,"verdict":"warning"})");

  // Hidden names: the same counts, items and groups without paths.
  const auto hidden = run_ok(t.args(R"({"duplicates":true,"mode":"deep"})"), run);
  EXPECT_EQ(*hidden.find("names_hidden"), json::Value(true));
  EXPECT_EQ(*hidden.find("mode"), json::Value("deep"));
  EXPECT_EQ(json::write(*hidden.find("items")),
            R"([{"kind":"png","problem":"bad_checksum","size":)" + std::to_string(damaged_png().size()) +
                R"(},{"kind":"pdf","problem":"too_small","size":3,"suspected":true}])");
  EXPECT_EQ(json::write(*hidden.find("duplicates")->find("list")), R"([{"count":2,"size":4}])");
}

TEST(TravokRun, ArgumentsSelectWhatIsChecked) {
  Tree t;
  fixture(t);
  const struct {
    const char* args;
    const char* want;  // checked skipped truncated verdict duplicates-is-null
  } cases[] = {
      {R"({"types":["image"]})", "2 5 false warning true"},
      {R"({"types":["doc",7,"raw"]})", "2 5 false unknown true"},
      {R"({"types":[]})", "0 7 false unknown true"},
      {R"({"types":"image"})", "5 2 false warning true"},
      {R"({"max_files":2})", "2 0 true warning true"},
      {R"({"max_files":0})", "1 0 true warning true"},
      {R"({"max_files":-1})", "5 2 false warning true"},
      {R"({"max_files":2.0})", "5 2 false warning true"},
      {R"({"recursive":false})", "2 1 false unknown true"},
      {R"({"recursive":"no","duplicates":"yes"})", "5 2 false warning true"},
      {R"({"duplicates":true,"types":["video"]})", "1 6 false ok false"},
  };
  for (const auto& c : cases) {
    ModuleRun run;
    const auto r = run_ok(t.args(c.args), run);
    const std::string got =
        fmt::format("{} {} {} {} {}", r.find("checked")->raw_u64(), r.find("skipped")->raw_u64(),
                    r.find("truncated")->raw_bool(), *r.find("verdict")->as_string(), r.find("duplicates")->is_null());
    EXPECT_EQ(got, c.want) << c.args;
  }
}

TEST(TravokRun, ProgressMovesForwardThroughEveryPhase) {
  Tree t;
  fixture(t);
  ModuleRun run;
  run_ok(t.args(R"({"duplicates":true})"), run);
  ASSERT_GE(run.notes.size(), 4u);
  EXPECT_EQ(run.notes.front(), (std::pair<int, std::string>{1, "listing"}));
  EXPECT_EQ(run.notes[1], (std::pair<int, std::string>{2, "checking:0:7"}));
  EXPECT_EQ(run.notes.back(), (std::pair<int, std::string>{100, "done"}));
  bool saw_duplicates = false;
  for (std::size_t i = 1; i < run.notes.size(); ++i) {
    EXPECT_GT(run.notes[i].first, run.notes[i - 1].first) << run.notes[i].second;
    const auto& [pct, note] = run.notes[i];
    if (note == "duplicates") saw_duplicates = true;
    if (note.starts_with("checking:")) {
      EXPECT_LE(pct, 89);
    }
    if (note == "duplicates") {
      EXPECT_GE(pct, 90);
    }
  }
  EXPECT_TRUE(saw_duplicates);
}

TEST(TravokRun, StopsEmptyFoldersAndBadArguments) {
  Tree t;
  fixture(t);
  ModuleRun run;
  run.ctx.progress = [&](std::uint8_t pct, std::string_view note) {
    run.notes.emplace_back(pct, std::string(note));
    if (note.starts_with("checking:2:")) *run.cancel = true;
  };
  const auto stopped = run_ok(t.args(R"({"duplicates":true})"), run);
  EXPECT_EQ(*stopped.find("stopped"), json::Value("cancelled"));
  EXPECT_TRUE(stopped.find("duplicates")->is_null());
  EXPECT_LE(stopped.find("checked")->raw_u64(), 3u);
  EXPECT_EQ(run.notes.back(), (std::pair<int, std::string>{100, "done"}));

  ModuleRun late;
  late.clock.advance(std::chrono::hours(2));
  EXPECT_EQ(*run_ok(t.args(), late).find("stopped"), json::Value("timeout"));

  Tree empty;
  ModuleRun e;
  const auto none = run_ok(empty.args(), e);
  EXPECT_EQ(json::write(
                json::Value(json::Array{*none.find("checked"), *none.find("healthy_percent"), *none.find("verdict")})),
            R"([0,null,"unknown"])");

  const struct {
    json::Value args;
    const char* code;
  } bad[] = {
      {parse(R"({"path":""})"), "bad_args"},
      {json::Value(3), "bad_args"},
      {parse(R"({"path":")" + (t / "photo.png").string() + R"("})"), "not_found"},
      {parse(R"({"path":")" + (t / "missing").string() + R"("})"), "not_found"},
      {parse(R"({"path":"x","action":null})"), "bad_args"},
  };
  for (const auto& b : bad) {
    ModuleRun r;
    const auto out = tv::travok_run(b.args, r.ctx);
    ASSERT_FALSE(out) << json::write(b.args);
    EXPECT_EQ(out.error().message, b.code) << json::write(b.args);
  }
}

TEST(TravokRun, AnOverflowingTreeStaysWithinTheTextBudget) {
  Tree t;
  const std::string a(200, 'a'), b(200, 'b');
  for (int i = 0; i < 320; ++i) t.file(fmt::format("{}/{}/{:03}{}.png", a, b, i, std::string(200, 'c')), "x");
  ModuleRun run;
  const auto r = run_ok(t.args(R"({"names":true})"), run);
  EXPECT_EQ(*r.find("truncated"), json::Value(true));
  EXPECT_EQ(r.find("suspected")->raw_u64(), 320u);
  const auto& items = *r.find("items")->if_array();
  EXPECT_LT(items.size(), 320u);
  EXPECT_GT(items.size(), 250u);
  EXPECT_LE(modules::json_size(*r.find("items")), 200'000u + items.size() + 1);  // brackets and commas
}

TEST(TravokRun, UnreadableFilesCountAsNoAccess) {
  Tree t;
  fixture(t);
  fs::permissions(t / "photo.png", fs::perms::owner_read | fs::perms::owner_write);
  const auto root = t.root().string();
  for (const bool names : {true, false}) {
    const std::string out = as_nobody([&] {
      ModuleRun run;
      auto r = tv::travok_run(t.args(names ? R"({"names":true})" : "{}"), run.ctx);
      if (!r) return r.error().message;
      return fmt::format("{} {} {}", r->find("no_access")->raw_u64(), r->find("checked")->raw_u64(),
                         json::write(*r->find("no_access_files")));
    });
    EXPECT_EQ(out, names ? R"(1 4 ["photo.png"])" : "1 4 []");
  }
}

TEST(TravokRun, RunModuleDispatchesTheFileCheckAndTheDiskCheck) {
  Tree t;
  ModuleRun run;
  const auto r = modules::run_module("travok", t.args(), run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->find("module"), json::Value("travok"));
  EXPECT_EQ(modules::run_module("diskcheck", json::Value::object(), run.ctx).error().message, "unsupported");
}

TEST(TravokRequestChecks, NameConsentActionPermissionAndDiskcheck) {
  session::Perm none, from_host, files;
  from_host.files_from_host = true;
  files.files = true;
  const struct {
    const char* args;
    const session::Perm* perm;
    const char* names;    // "names" after the consent, or the untouched text
    const char* allowed;  // "true", "false" or the error
  } cases[] = {
      {R"({"show_names":true})", &none, "true", "true"},
      {R"({"show_names":"true"})", &none, "false", "false"},
      {R"({"show_names":true,"names":false})", &from_host, "true", "false"},
      {R"({"names":true})", &none, "false", "false"},
      {R"({})", &from_host, "true", "false"},
      {R"({"action":"quarantine","show_names":true})", &none, "false", "files_permission"},
      {R"({"action":null})", &files, "false", "true"},
      {R"({"action":"restore"})", &from_host, "true", "files_permission"},
      {R"([1])", &from_host, "[1]", "false"},
  };
  for (const auto& c : cases) {
    json::Value args = parse(c.args);
    tv::travok_apply_name_consent(args, *c.perm);
    const json::Value* n = args.find("names");
    EXPECT_EQ(n ? json::write(*n) : json::write(args), c.names) << c.args;
    std::size_t count = 0;
    if (auto* o = args.if_object())
      count = std::count_if(o->begin(), o->end(), [](auto& m) { return m.key == "names"; });
    EXPECT_LE(count, 1u) << c.args;
    const auto allowed = tv::travok_action_allowed(parse(c.args), *c.perm);
    EXPECT_EQ(allowed ? (*allowed ? "true" : "false") : allowed.error().message, std::string(c.allowed)) << c.args;
  }

  const std::pair<const char*, const char*> disk[] = {
      {R"({})", "unsupported"},
      {R"({"seconds":120})", "unsupported"},
      {R"({"seconds":null})", "unsupported"},
      {R"({"seconds":30})", "unsupported"},
      {R"({"seconds":600})", "unsupported"},
      {R"(7)", "unsupported"},
      {R"({"seconds":60})", "bad_args"},
      {R"({"seconds":-30})", "bad_args"},
      {R"({"seconds":30.5})", "bad_args"},
      {R"({"seconds":"120"})", "bad_args"},
      {R"({"seconds":120.0})", "bad_args"},
  };
  for (const auto& [args, code] : disk) EXPECT_EQ(tv::diskcheck_run(parse(args)).error().message, code) << args;
}

}  // namespace
}  // namespace pontra::test
