// Moving files into "Travok quarantine" and back: the manifest, collisions, refusals, progress, stops, damaged
// manifests, the record format, the seal on every record and the places a restore refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "engine/appinfo/appinfo.hpp"
#include "engine/modules/travok/quarantine.hpp"
#include "engine/modules/travok/rec.hpp"
#include "engine/modules/travok/restore_guard.hpp"
#include "engine/modules/travok/run.hpp"
#include "parse_json.hpp"
#include "travok_tree.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

const std::string kDamagedPdf = pdf_body() + "2 0 obj\n<< /Len";

// The program's data folder, which holds the key that seals the manifest's records.
void use_data_folder(const fs::path& dir) {
  appinfo::set_startup_duties({[](const fs::path&) {}, [] {}});
  appinfo::appinfo_init(appinfo::app_version(), dir);
}

// One data folder for the whole run; a test that needs its own puts this one back with `DataFolderScope`.
class DataFolder : public ::testing::Environment {
 public:
  void SetUp() override { use_data_folder(dir_.path()); }
  static const fs::path& path() { return dir_.path(); }

 private:
  static inline TempDir dir_;
};
const auto* const kDataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

struct DataFolderScope {
  explicit DataFolderScope(const fs::path& dir) { use_data_folder(dir); }
  ~DataFolderScope() { use_data_folder(DataFolder::path()); }
};

// The manifest's text with the seals taken out, and how many there were.
std::pair<std::string, int> without_seals(const std::string& text) {
  static const std::regex seal(",\n    \"mac\": \"[0-9a-f]{64}\"");
  const auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), seal), std::sregex_iterator());
  return {std::regex_replace(text, seal, ""), static_cast<int>(n)};
}

// {"action": action, "path": root, "files": [{"path": p}...]} with `extra` members.
json::Value action(const Tree& t, std::string_view what, std::string_view files, std::string_view extra = "") {
  return t.args(fmt::format(R"({{"action":"{}","files":{}{}}})", what, files, extra));
}

json::Value act(const json::Value& args, ModuleRun& run) {
  auto r = tv::travok_actions(args, run.ctx);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : json::Value::object();
}

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "absent";
}

TEST(TravokQuarantine, RoundTripKeepsTheManifestInStep) {
  Tree t;
  t.file("docs/report.pdf", kDamagedPdf).file("other.png", damaged_png());
  const fs::path q = t / "Travok quarantine";
  ModuleRun run;
  auto r = act(action(t, "quarantine", R"([{"path":"docs/report.pdf"}])"), run);
  EXPECT_EQ(json::write(r), fmt::format(R"({{"action":"quarantine","failed":[],)"
                                        R"("moved":[{{"path":"docs/report.pdf","stored":"docs/report.pdf"}}],)"
                                        R"("path":"{}","quarantine":{{"count":1,"dir":"Travok quarantine",)"
                                        R"("items":[{{"path":"docs/report.pdf","reason":"damaged"}}],"partial":true}},)"
                                        R"("refused":[],"stopped":null,"verdict":"ok"}})",
                                        fs::canonical(t.root()).string()));
  EXPECT_FALSE(fs::exists(t / "docs/report.pdf"));
  EXPECT_EQ(slurp(q / "docs/report.pdf"), kDamagedPdf);
  EXPECT_EQ(fs::status(q).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second damaged file of the same name takes the next free name; names not allowed list only what was asked.
  t.file("docs/report.pdf", kDamagedPdf);
  run.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(1'700'000'100)));
  r = act(action(t, "quarantine", R"([{"path":"docs/report.pdf"},{"path":"other.png"}])"), run);
  EXPECT_EQ(member(r, "moved"), R"([{"path":"docs/report.pdf","stored":"docs/report (1).pdf"},)"
                                R"({"path":"other.png","stored":"other.png"}])");
  const auto [manifest, seals] = without_seals(slurp(q / "manifest.json"));
  EXPECT_EQ(seals, 3) << "every record carries its seal";
  EXPECT_EQ(manifest, R"([
  {
    "path": "docs/report.pdf",
    "stored": "docs/report.pdf",
    "at": 1700000000,
    "reason": "damaged"
  },
  {
    "path": "docs/report.pdf",
    "stored": "docs/report (1).pdf",
    "at": 1700000100,
    "reason": "damaged"
  },
  {
    "path": "other.png",
    "stored": "other.png",
    "at": 1700000100,
    "reason": "damaged"
  }
])");
  r = act(action(t, "restore", R"([{"path":"other.png"}])"), run);
  EXPECT_EQ(member(*r.find("quarantine"), "items"), "[]");
  EXPECT_EQ(member(*r.find("quarantine"), "count"), "2");

  // The scan report's summary: items only with names, never "partial".
  ModuleRun scan;
  EXPECT_EQ(member(*tv::travok_run(t.args(), scan.ctx), "quarantine"),
            R"({"count":2,"dir":"Travok quarantine","items":[]})");
  EXPECT_EQ(member(*tv::travok_run(t.args(R"({"names":true})"), scan.ctx), "quarantine"),
            R"({"count":2,"dir":"Travok quarantine","items":[{"path":"docs/report.pdf","reason":"damaged"},)"
            R"({"path":"docs/report.pdf","reason":"damaged"}]})");

  // The first restore frees the place, so the second of the same name finds it taken and keeps its record.
  r = act(action(t, "restore", R"([{"path":"docs/report.pdf"},{"path":"docs/report.pdf"},{"path":"nope"}])"), run);
  EXPECT_EQ(member(r, "moved"), R"([{"path":"docs/report.pdf"}])");
  EXPECT_EQ(member(r, "refused"), R"([{"path":"docs/report.pdf","why":"exists"},{"path":"nope","why":"not_found"}])");
  EXPECT_EQ(tv::quarantine_manifest_read(q).size(), 1u);
  EXPECT_TRUE(fs::exists(q / "docs/report (1).pdf"));

  fs::remove(t / "docs/report.pdf");
  r = act(action(t, "restore", R"([{"path":"docs/report.pdf"}])", R"(,"names":true)"), run);
  EXPECT_EQ(member(r, "verdict"), R"("ok")");
  EXPECT_EQ(member(r, "quarantine"), "null");
  EXPECT_FALSE(fs::exists(q)) << "the last restore removes the manifest and the emptied folder";
  EXPECT_EQ(slurp(t / "docs/report.pdf"), kDamagedPdf);
}

TEST(TravokQuarantine, CollidingNamesTakeTheNextFreeNumber) {
  const struct {
    const char* name;
    std::vector<const char*> taken;
    const char* stored;
  } cases[] = {
      {"docs/report.pdf", {"docs/report.pdf"}, "docs/report (1).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"README", {"README"}, "README (1)"},
      {".profile", {".profile"}, ".profile (1)"},
      {"a.b", {"a.b", "a (1).b"}, "a (2).b"},
      {"fresh.txt", {}, "fresh.txt"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.file("keep", "same bytes").file(c.name, "same bytes");
    for (const char* taken : c.taken) t.file(std::string("Travok quarantine/") + taken, "older");
    ModuleRun run;
    const auto r = act(action(t, "quarantine", fmt::format(R"([{{"path":"{}","duplicate_of":"keep"}}])", c.name)), run);
    EXPECT_EQ(member(r, "moved"), fmt::format(R"([{{"path":"{}","stored":"{}"}}])", c.name, c.stored)) << c.name;
    const auto recs = tv::quarantine_manifest_read(t / "Travok quarantine");
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].reason, "duplicate");
    EXPECT_EQ(slurp(t / "Travok quarantine" / c.stored), "same bytes") << c.name;
  }
}

TEST(TravokQuarantine, RefusalsAndBadPaths) {
  Tree t;
  t.file("photo.png", png(2, 2)).file("notes.txt", "text").file("small.pdf", "%PD").file("keep", "12345");
  t.file("copy", "12345").file("other", "54321").file("base", "54320").file("sub/inner.png", damaged_png());
  t.file("Travok quarantine/x.png", damaged_png()).dir("folder");
  t.link("link", t / "sub");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":"photo.png"})", "healthy"},
      {R"({"path":"notes.txt"})", "healthy"},
      {R"({"path":"small.pdf"})", "suspected"},
      {R"({"path":"copy","duplicate_of":"photo.png"})", "keeper_selected"},
      {R"({"path":"other","duplicate_of":"base"})", "not_duplicate"},
      {R"({"path":"keep","duplicate_of":"keep"})", "not_duplicate"},
      {R"({"path":"copy","duplicate_of":"missing"})", "not_duplicate"},
      {R"({"path":"copy","duplicate_of":"sub"})", "not_duplicate"},
      {R"({"path":"copy","duplicate_of":"Travok Quarantine/x.png"})", "not_duplicate"},
      {R"({"path":"copy","duplicate_of":"link/other"})", "not_duplicate"},
      {R"({"path":"Travok quarantine/x.png"})", "bad_path"},
      {R"({"path":"travok QUARANTINE/x.png"})", "bad_path"},
      {R"({"path":"../x"})", "bad_path"},
      {R"({"path":"sub/../photo.png"})", "bad_path"},
      {R"({"path":"./photo.png"})", "bad_path"},
      {R"({"path":"/etc/passwd"})", "bad_path"},
      {R"({"path":"link/inner.png"})", "bad_path"},
      {R"({"path":"link"})", "bad_path"},
      {R"({"path":"sub//inner.png"})", "bad_path"},
      {R"({"path":"sub/inner.png/"})", "bad_path"},
      {R"({"path":""})", "bad_path"},
      {R"({"path":7})", "bad_path"},
      {R"(3)", "bad_path"},
      {R"({"path":"missing.png"})", "not_found"},
      {R"({"path":"folder"})", "not_found"},
  };
  std::string files = "[", want = "[";
  for (const auto& [entry, why] : cases) {
    files += (files.size() > 1 ? "," : "") + std::string(entry);
    const json::Value e = parse(entry);
    const json::Value* p = e.find("path");
    want += fmt::format(R"({}{{"path":{},"why":"{}"}})", want.size() > 1 ? "," : "",
                        p && p->is_string() ? json::write(*p) : R"("")", why);
  }
  ModuleRun run;
  const auto r = act(action(t, "quarantine", files + "]"), run);
  EXPECT_EQ(member(r, "refused"), want + "]");
  EXPECT_EQ(member(r, "moved"), "[]");
  EXPECT_EQ(member(r, "verdict"), R"("warning")");
  EXPECT_TRUE(fs::exists(t / "photo.png"));
  EXPECT_EQ(tv::quarantine_manifest_read(t / "Travok quarantine").size(), 0u);

  // Records that would lead out of the folder, or into the quarantine folder, are never followed.
  ASSERT_TRUE(tv::quarantine_manifest_write(t / "Travok quarantine", {{"../escape", "x.png", 1, "damaged"},
                                                                      {"out", "../photo.png", 1, "damaged"},
                                                                      {"TRAVOK quarantine/y", "x.png", 1, "damaged"},
                                                                      {"gone", "nothing.png", 1, "damaged"}}));
  ModuleRun restore;
  const auto back = act(action(t, "restore",
                               R"([{"path":"../escape"},{"path":"out"},{"path":"TRAVOK quarantine/y"},)"
                               R"({"path":"gone"},{"path":"x.png"}])"),
                        restore);
  EXPECT_EQ(member(back, "refused"),
            R"([{"path":"../escape","why":"bad_path"},{"path":"out","why":"bad_path"},)"
            R"({"path":"TRAVOK quarantine/y","why":"bad_path"},{"path":"gone","why":"not_found"},)"
            R"({"path":"x.png","why":"not_found"}])");
  EXPECT_EQ(tv::quarantine_manifest_read(t / "Travok quarantine").size(), 4u);
}

TEST(TravokQuarantine, WholeRequestErrors) {
  Tree t;
  t.file("a.png", damaged_png());
  auto files = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"path":"a.png"})");
    return s + "]";
  };
  Tree linked;
  linked.link("Travok quarantine", t.root());
  const struct {
    json::Value args;
    const char* code;  // empty: accepted
  } cases[] = {
      {action(t, "quarantine", files(0)), "bad_args"},
      {action(t, "quarantine", files(201)), "bad_args"},
      {action(t, "restore", files(200)), ""},
      {action(t, "quarantine", R"({"path":"a.png"})"), "bad_args"},
      {action(t, "delete", files(1)), "bad_args"},
      {t.args(R"({"action":7,"files":[{"path":"a.png"}]})"), "bad_args"},
      {action(linked, "quarantine", files(1)), "bad_args"},
      {parse(R"({"action":"restore","files":[{"path":"a"}]})"), "bad_args"},
      {parse(R"({"action":"restore","path":"/no/such/folder","files":[{"path":"a"}]})"), "not_found"},
  };
  for (const auto& c : cases) {
    ModuleRun run;
    const auto r = tv::travok_run(c.args, run.ctx);
    EXPECT_EQ(r ? "" : r.error().message, std::string(c.code)) << json::write(c.args);
  }
}

TEST(TravokQuarantine, ProgressAndACancelAfterTheFirstFile) {
  using Notes = std::vector<std::pair<int, std::string>>;
  const std::string three = R"([{"path":"c1","duplicate_of":"keep"},{"path":"c2","duplicate_of":"keep"},)"
                            R"({"path":"c3","duplicate_of":"keep"}])";
  {
    Tree t;
    t.file("keep", "k").file("c1", "k").file("c2", "k").file("c3", "k");
    ModuleRun run;
    const auto r = act(action(t, "quarantine", three), run);
    EXPECT_EQ(run.notes, (Notes{{1, "moving"}, {33, "moving"}, {66, "moving"}, {100, "done"}}));
    EXPECT_EQ(member(r, "verdict"), R"("ok")");
  }
  Tree t;
  t.file("keep", "k").file("c1", "k").file("c2", "k").file("c3", "k");
  ModuleRun run;
  run.ctx.progress = [&](std::uint8_t pct, std::string_view note) {
    run.notes.emplace_back(pct, std::string(note));
    if (pct == 33) *run.cancel = true;
  };
  const auto r = act(action(t, "quarantine", three), run);
  EXPECT_EQ(member(r, "stopped"), R"("cancelled")");
  EXPECT_EQ(member(r, "verdict"), R"("warning")");
  EXPECT_EQ(member(r, "moved"), R"([{"path":"c1","stored":"c1"}])");
  EXPECT_EQ(member(r, "refused") + member(r, "failed"), "[][]");
  EXPECT_EQ(run.notes.back(), (std::pair<int, std::string>{100, "done"}));
  const auto recs = tv::quarantine_manifest_read(t / "Travok quarantine");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (tv::Rec{"c1", "c1", 1'700'000'000, "duplicate"}));
  EXPECT_TRUE(fs::exists(t / "c2"));
}

TEST(TravokQuarantine, ACorruptManifestIsSetAsideNotOverwritten) {
  Tree t;
  t.file("Travok quarantine/old.png", damaged_png()).file("Travok quarantine/manifest.json", "[{\"path\":");
  t.file("new.png", damaged_png());
  const fs::path q = t / "Travok quarantine";
  std::size_t budget = tv::kTextBudget;
  EXPECT_EQ(tv::quarantine_summary(t.root(), true, budget), std::nullopt);
  ModuleRun run;
  // A restore neither finds nor deletes anything.
  act(action(t, "restore", R"([{"path":"old.png"}])"), run);
  EXPECT_EQ(slurp(q / "manifest.json"), "[{\"path\":");

  const auto r = act(action(t, "quarantine", R"([{"path":"new.png"}])"), run);
  EXPECT_EQ(member(r, "moved"), R"([{"path":"new.png","stored":"new.png"}])");
  EXPECT_EQ(slurp(q / "manifest.json.bad-1700000000"), "[{\"path\":");
  EXPECT_EQ(tv::quarantine_manifest_read(q), (std::vector<tv::Rec>{{"new.png", "new.png", 1'700'000'000, "damaged"}}));
}

TEST(TravokQuarantine, AFailedManifestWriteMovesTheFileBack) {
  Tree t;
  t.file("docs/bad.png", damaged_png());
  // A folder in the manifest's place: the rename of the new manifest over it fails.
  t.file("Travok quarantine/manifest.json/keep", "x");
  ModuleRun run;
  const auto r = act(action(t, "quarantine", R"([{"path":"docs/bad.png"}])"), run);
  EXPECT_EQ(member(r, "failed"), R"([{"path":"docs/bad.png","why":"failed"}])");
  EXPECT_EQ(member(r, "moved"), "[]");
  EXPECT_EQ(member(r, "verdict"), R"("warning")");
  EXPECT_EQ(slurp(t / "docs/bad.png"), damaged_png());
  EXPECT_FALSE(fs::exists(t / "Travok quarantine/docs"));
}

TEST(TravokQuarantine, MovingBackNeverReplacesAFileThatAppearedMeanwhile) {
  Tree t;
  t.file("docs/bad.png", damaged_png());
  // The manifest write fails after a new file took the old place.
  tv::set_manifest_write_fault([&](std::string_view step) {
    if (step != "rename") return 0;
    put(t / "docs/bad.png", "new");
    return EIO;
  });
  ModuleRun run;
  const auto r = act(action(t, "quarantine", R"([{"path":"docs/bad.png"}])"), run);
  tv::set_manifest_write_fault({});
  EXPECT_EQ(member(r, "failed"), R"([{"path":"docs/bad.png","why":"failed"}])");
  EXPECT_EQ(slurp(t / "docs/bad.png"), "new");
  EXPECT_EQ(slurp(t / "Travok quarantine/docs/bad.png"), damaged_png());
}

TEST(TravokQuarantine, SafeJoinAndTheQuarantineName) {
  Tree t;
  t.dir("real").link("ln", t / "real");
  const std::pair<const char*, bool> joins[] = {
      {"a/b.txt", true}, {"real/x", true}, {"missing/deeper/x", true},
      {"ln", false},     {"ln/x", false},  {"", false},
      {"/a", false},     {"a/", false},    {"a//b", false},
      {".", false},      {"a/..", false},  {"..", false},
  };
  for (const auto& [rel, ok] : joins) {
    const auto j = tv::safe_join(t.root(), rel);
    EXPECT_EQ(j.has_value(), ok) << rel;
    if (j) {
      EXPECT_EQ(*j, t.root() / rel);
    }
  }
  EXPECT_EQ(tv::safe_join(t.root(), std::string_view("a\0b", 3)), std::nullopt);
  const std::pair<const char*, bool> names[] = {
      {"Travok quarantine", true},   {"travok quarantine/x", true},  {"TRAVOK QUARANTINE/a/b", true},
      {"Travok quarantine2", false}, {"x/Travok quarantine", false}, {"Travok  quarantine", false},
  };
  for (const auto& [rel, q] : names) EXPECT_EQ(tv::is_quarantine_dir(rel), q) << rel;
}

// The files below `root` whose content is `bytes`, relative to it; links are not followed.
std::vector<std::string> files_holding(const fs::path& root, std::string_view bytes) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (fs::is_regular_file(e.symlink_status()) && slurp(e.path()) == bytes) {
      out.push_back(e.path().lexically_relative(root).string());
    }
  }
  return out;
}

json::Value restore_args(const fs::path& folder, std::string_view path) {
  json::Value file = json::Value::object();
  file.add("path", json::Value(path));
  json::Value args = json::Value::object();
  args.add("action", json::Value("restore"));
  args.add("path", json::Value(folder.string()));
  args.add("files", json::Value(json::Array{std::move(file)}));
  return args;
}

// A restore puts no file where the file manager refuses one: start-up places, protected places and the program's
// data folder, also when the folder named is a link into such a place; an ordinary file goes back.
TEST(TravokQuarantine, RestoreRefusesThePlacesTheFileManagerRefuses) {
  const struct {
    const char* folder;  // the folder the request names, below the tree
    const char* path;    // the record's former place, below that folder
    const char* why;     // empty: restored
  } cases[] = {
      {"", ".config/autostart/x.desktop", "autostart"},
      {"", ".ssh/authorized_keys", "protected"},
      {"", ".config/i3/config", "autostart"},
      {"", ".local/share/applications/x.desktop", "autostart"},
      {"", "appdata/config.json", "protected"},
      {"to-ssh", "authorized_keys", "protected"},
      {"to-autostart", "x.desktop", "autostart"},
      {"", "linked/x.desktop", "bad_path"},
      {"", "docs/letter.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.folder, c.path));
    Tree t;
    t.dir(".ssh").dir(".config/autostart").dir("appdata");
    t.link("to-ssh", t / ".ssh").link("to-autostart", t / ".config/autostart").link("linked", t / ".config/autostart");
    DataFolderScope data(t / "appdata");
    const fs::path folder = fs::canonical(t / c.folder);
    const fs::path q = folder / "Travok quarantine";
    fs::create_directories(q);
    put(q / "stored.bin", "payload");
    ASSERT_TRUE(tv::quarantine_manifest_write(q, {{c.path, "stored.bin", 1, "damaged"}}));

    const json::Value args = restore_args(t / c.folder, c.path);
    const auto shown = tv::travok_restore_destinations(args);
    ASSERT_TRUE(shown);
    EXPECT_EQ(json::write(*shown), json::write(json::Value(json::Array{json::Value((folder / c.path).string())})));
    ModuleRun run;
    const auto r = act(args, run);
    const std::string stored = (q / "stored.bin").lexically_relative(t.root()).string();
    if (*c.why != '\0') {
      EXPECT_EQ(member(r, "refused"), fmt::format(R"([{{"path":"{}","why":"{}"}}])", c.path, c.why));
      EXPECT_EQ(files_holding(t.root(), "payload"), std::vector<std::string>{stored});
      EXPECT_EQ(tv::quarantine_manifest_read(q).size(), 1u);
    } else {
      EXPECT_EQ(member(r, "moved"), fmt::format(R"([{{"path":"{}"}}])", c.path));
      EXPECT_EQ(files_holding(t.root(), "payload"), std::vector<std::string>{c.path});
    }
  }
  Tree t;
  EXPECT_EQ(tv::travok_restore_destinations(action(t, "quarantine", R"([{"path":"a"}])")), std::nullopt);
}

// A file the file manager protects, the program's data folder among those places, or one in a start-up place stays
// where it is, byte for byte: not as the duplicate of an identical copy put beside it, not as a damaged file, and
// not when the folder named is a link to such a place. An ordinary duplicate is still moved.
TEST(TravokQuarantine, QuarantineLeavesProtectedFilesWhereTheyAre) {
  const struct {
    const char* folder;  // the folder the request names, below the tree
    const char* path;    // the file asked for, below that folder
    const char* keeper;  // an identical copy it is named the duplicate of, below that folder; empty: as damaged
    const char* why;     // empty: moved
  } cases[] = {
      {"", ".ssh/id_ed25519", "id_ed25519 copy", "protected"},
      {"", ".ssh/authorized_keys", "keys.txt", "protected"},
      {"", ".ssh/report.pdf", "", "protected"},
      {"", "appdata/blocked.json", "blocked copy.json", "protected"},
      {"", "appdata/report.pdf", "", "protected"},
      {"", ".config/autostart/x.desktop", "x.desktop", "autostart"},
      {"to-ssh", "authorized_keys", "keys.txt", "protected"},
      {"to-data", "blocked.json", "blocked copy.json", "protected"},
      {"", "docs/letter.txt", "docs/letter copy.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.folder, c.path));
    Tree t;
    t.dir(".ssh").dir("appdata").link("to-ssh", t / ".ssh").link("to-data", t / "appdata");
    DataFolderScope data(t / "appdata");
    const fs::path folder = fs::canonical(t / c.folder);
    const bool as_damaged = *c.keeper == '\0';
    const std::string bytes = as_damaged ? kDamagedPdf : std::string("the original's bytes");
    const fs::path original = folder / c.path;
    fs::create_directories(original.parent_path());
    put(original, bytes);
    if (!as_damaged) put(folder / c.keeper, bytes);

    const std::string entry = as_damaged ? fmt::format(R"({{"path":"{}"}})", c.path)
                                         : fmt::format(R"({{"path":"{}","duplicate_of":"{}"}})", c.path, c.keeper);
    json::Value args = action(t, "quarantine", "[" + entry + "]");
    *args.find("path") = json::Value((t / c.folder).string());
    ModuleRun run;
    const auto r = act(args, run);
    const fs::path q = folder / "Travok quarantine";
    if (*c.why != '\0') {
      EXPECT_EQ(member(r, "refused"), fmt::format(R"([{{"path":"{}","why":"{}"}}])", c.path, c.why));
      EXPECT_EQ(member(r, "moved"), "[]");
      EXPECT_EQ(fs::exists(original) ? slurp(original) : std::string("(moved away)"), bytes);
      EXPECT_FALSE(fs::exists(q));
    } else {
      EXPECT_EQ(member(r, "moved"), fmt::format(R"([{{"path":"{}","stored":"{}"}}])", c.path, c.path));
      EXPECT_FALSE(fs::exists(original));
      EXPECT_EQ(slurp(q / c.path), bytes);
      EXPECT_EQ(tv::quarantine_manifest_read(q).size(), 1u);
    }
  }
}

// Only records sealed by this installation lead a restore. A record whose place was edited by hand, one whose seal
// was taken out, one made up by hand and one sealed under another installation's key are refused, and they stay
// listed as they were when the manifest is written again; the key is private to the user and kept across runs.
TEST(TravokQuarantine, RestoreTakesOnlyRecordsSealedHere) {
  Tree t;
  t.file("docs/report.pdf", kDamagedPdf).file("docs/other.pdf", kDamagedPdf).file("docs/third.pdf", kDamagedPdf);
  t.file("Travok quarantine/made-up.pdf", "by hand");
  const fs::path q = t / "Travok quarantine";
  ModuleRun run;
  act(action(t, "quarantine", R"([{"path":"docs/report.pdf"},{"path":"docs/other.pdf"}])"), run);
  const fs::path key = DataFolder::path() / "quarantine.key";
  const std::string key_bytes = slurp(key);
  EXPECT_EQ(key_bytes.size(), 32u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  json::Value m = parse(slurp(q / "manifest.json"));
  json::Array& recs = *m.if_array();
  ASSERT_EQ(recs.size(), 2u);
  *recs[0].find("path") = json::Value("elsewhere/report.pdf");
  std::erase_if(*recs[1].if_object(), [](const json::Member& e) { return e.key == "mac"; });
  recs.push_back(parse(fmt::format(R"({{"path":"docs/made-up.pdf","stored":"made-up.pdf","at":1,)"
                                   R"("reason":"damaged","mac":"{}"}})",
                                   std::string(64, '0'))));
  put(q / "manifest.json", json::write(m, json::Style::pretty, json::KeyOrder::as_built));
  // A file quarantined now rewrites the manifest: the edited records keep what they had.
  act(action(t, "quarantine", R"([{"path":"docs/third.pdf"}])"), run);

  const std::string all = R"([{"path":"elsewhere/report.pdf"},{"path":"docs/other.pdf"},{"path":"docs/made-up.pdf"},)"
                          R"({"path":"docs/third.pdf"}])";
  const std::string refused = R"([{"path":"elsewhere/report.pdf","why":"unsealed"},)"
                              R"({"path":"docs/other.pdf","why":"unsealed"},)"
                              R"({"path":"docs/made-up.pdf","why":"unsealed"}])";
  auto r = act(action(t, "restore", all), run);
  EXPECT_EQ(member(r, "refused"), refused);
  EXPECT_EQ(member(r, "moved"), R"([{"path":"docs/third.pdf"}])");
  r = act(action(t, "restore", all), run);
  EXPECT_EQ(member(r, "refused"),
            refused.substr(0, refused.size() - 1) + R"(,{"path":"docs/third.pdf","why":"not_found"}])");
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
  EXPECT_FALSE(fs::exists(t / "docs/other.pdf"));
  EXPECT_FALSE(fs::exists(t / "docs/made-up.pdf"));
  EXPECT_EQ(slurp(q / "docs/other.pdf"), kDamagedPdf);
  EXPECT_EQ(tv::quarantine_manifest_read(q).size(), 3u);

  // A manifest sealed by another installation.
  t.file("docs/last.pdf", kDamagedPdf);
  act(action(t, "quarantine", R"([{"path":"docs/last.pdf"}])"), run);
  {
    TempDir other;
    DataFolderScope scope(other.path());
    EXPECT_EQ(member(act(action(t, "restore", R"([{"path":"docs/last.pdf"}])"), run), "refused"),
              R"([{"path":"docs/last.pdf","why":"unsealed"}])");
  }
  EXPECT_EQ(member(act(action(t, "restore", R"([{"path":"docs/last.pdf"}])"), run), "moved"),
            R"([{"path":"docs/last.pdf"}])");
  EXPECT_EQ(slurp(key), key_bytes);
}

TEST(TravokRec, ObjectAndArrayFormsAndTheirErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":"a","stored":"b","at":5,"reason":"damaged","note":"by another tool"})", "a b 5 damaged"},
      {R"(["a","b",0,"duplicate"])", "a b 0 duplicate"},
      {R"({"path":"a","stored":"b","at":18446744073709551615,"reason":"x"})", "a b 18446744073709551615 x"},
      {R"({"path":"a","stored":"b","at":5})", "missing field `reason`"},
      {R"({"path":"a","path":"c","stored":"b","at":5,"reason":"x"})", "duplicate field `path`"},
      {R"({"path":"a","stored":"b","at":-1,"reason":"x"})", "invalid"},
      {R"({"path":"a","stored":"b","at":1.5,"reason":"x"})", "invalid"},
      {R"({"path":"a","stored":"b","at":"5","reason":"x"})", "invalid"},
      {R"({"path":1,"stored":"b","at":5,"reason":"x"})", "invalid"},
      {R"(["a","b",0])", "invalid length"},
      {R"(["a","b",0,"x","y"])", "invalid length"},
      {R"("a")", "invalid"},
  };
  for (const auto& [text, want] : cases) {
    const auto r = tv::read_rec(parse(text));
    const std::string got = r ? fmt::format("{} {} {} {}", r->path, r->stored, r->at, r->reason) : r.error().message;
    EXPECT_TRUE(got.starts_with(want)) << text << " -> " << got;
  }

  // One bad record hides the whole manifest; an empty list is written as [].
  Tree t;
  t.file("q/manifest.json", R"([{"path":"a","stored":"a","at":1,"reason":"damaged"},{"path":"b"}])");
  EXPECT_TRUE(tv::quarantine_manifest_read(t / "q").empty());
  ASSERT_TRUE(tv::quarantine_manifest_write(t / "q", {}));
  EXPECT_EQ(slurp(t / "q/manifest.json"), "[]");
}

}  // namespace
}  // namespace pontra::test
