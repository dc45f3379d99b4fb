// The journal commands through the real glue: the viewer's journals written by the real journal writer in the
// data folder, and the host's journals asked of a stand-in host page by page.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "engine/journal/writer.hpp"
#include "engine/util/json.hpp"
#include "shell/support/fake_host.hpp"

namespace pontra::test {
namespace {

namespace cmd = host::cmd;
using Wall = util::Clock::wall_time_point;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

class JournalCommands : public CommandTest {
 protected:
  ~JournalCommands() override {
    state().host.with([](std::optional<host::HostHandle>& h) { h.reset(); });
    host_.reset();
  }

  std::filesystem::path folder() { return dir_.path() / "journal"; }

  // A journal of `role` opened at `started` ms with one "end" line, as the writer leaves it; its file name.
  std::string write_journal(std::string_view role, std::uint64_t started, std::string_view session) {
    util::ManualClock clock{Wall(std::chrono::milliseconds(started))};
    auto w = journal::journal_open(folder(), role, session, json::Value::object(), clock);
    journal::journal_write_entry(w, started + 1000, "end", parsed(R"({"reason":"viewer"})"));
    return w.path->filename().string();
  }

  void start_host(std::function<bool(host::HostCmd&)> respond) {
    FakeHost::Options options;
    options.respond = std::move(respond);
    host_ = std::make_unique<FakeHost>(std::move(options));
    state().host.with([&](std::optional<host::HostHandle>& h) { h = host_->handle(); });
  }

  // The "file" of each summary in the list's order.
  std::vector<std::string> listed_files() {
    const std::string answer = call("journal_list");
    auto envelope = json::parse(answer);
    std::vector<std::string> files;
    const json::Value* list = envelope ? envelope->find("value") : nullptr;
    if (list == nullptr || !list->is_array()) {
      ADD_FAILURE() << answer;
      return files;
    }
    for (const auto& item : *list->if_array()) {
      const json::Value* file = item.find("file");
      files.emplace_back(file && file->is_string() ? *file->if_string() : "?");
    }
    return files;
  }

  std::unique_ptr<FakeHost> host_;
};

TEST_F(JournalCommands, WithoutAHostTheViewersJournalsAreListedAndReadAlone) {
  const std::string old = write_journal("viewer", 1'000, "a");
  const std::string newest = write_journal("viewer", 3'000, "b");
  const std::string middle = write_journal("viewer", 2'000, "c");
  write_journal("host", 9'000, "local-host");  // a host journal in the folder is the host's to answer

  EXPECT_EQ(listed_files(), (std::vector<std::string>{newest, middle, old}));
  EXPECT_EQ(
      call("journal_read", R"({"file":")" + old + R"("})"),
      ok(R"([{"k":"journal","role":"viewer","session":"a","t":1000,"v":1},{"k":"end","reason":"viewer","t":2000}])"));
  EXPECT_EQ(call("journal_read", R"({"file":"h-9000-localhost.jsonl"})"), err("not_found"));
  EXPECT_EQ(call("journal_read", R"({"file":"v-404-x.jsonl"})"), err("not_found"));
  EXPECT_EQ(call("journal_read", R"({"file":"v-../x.jsonl"})"), err("bad_name"));
}

TEST_F(JournalCommands, TheHostsListAndTheViewersMergeNewestFirstHostFirstOnEqualStarts) {
  const std::string local_2000 = write_journal("viewer", 2'000, "x");
  const std::string local_1000 = write_journal("viewer", 1'000, "y");
  bool answers = true;
  start_host([&answers](host::HostCmd& c) {
    auto* list = std::get_if<cmd::JournalList>(&c);
    if (!list) return false;
    auto reply = std::move(list->reply);
    if (!answers) return true;  // dropped: the host went away
    reply.send(parsed(R"([{"file":"h-none"},{"file":"h-text","started":"soon"},)"
                      R"({"file":"h-1000","role":"host","started":1000},)"
                      R"({"file":"h-as-viewer","role":"viewer","started":5000},)"
                      R"({"file":"h-2000","role":"host","started":2000},{"file":"h-norole","started":1500}])"));
    return true;
  });
  EXPECT_EQ(listed_files(),
            (std::vector<std::string>{"h-2000", local_2000, "h-norole", "h-1000", local_1000, "h-none", "h-text"}));
  answers = false;
  EXPECT_EQ(listed_files(), (std::vector<std::string>{local_2000, local_1000}));
}

TEST_F(JournalCommands, AHostJournalIsGatheredPageByPage) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> pages;  // none: the host drops the request
    std::string answer;
    std::vector<std::uint64_t> asked;
  };
  const std::vector<Case> cases = {
      {"three pages in order",
       {R"({"entries":[{"k":"a"}],"next":1})", R"({"entries":[{"k":"b"},{"k":"c"}],"next":3})",
        R"({"entries":[{"k":"d"}],"next":null})"},
       ok(R"([{"k":"a"},{"k":"b"},{"k":"c"},{"k":"d"}])"),
       {0, 1, 3}},
      {"a next that does not grow",
       {R"({"entries":[{"k":"a"}],"next":2})", R"({"entries":[{"k":"b"}],"next":2})"},
       ok(R"([{"k":"a"},{"k":"b"}])"),
       {0, 2}},
      {"an error wins over what was gathered",
       {R"({"entries":[{"k":"a"}],"next":1})", R"({"entries":[{"k":"b"}],"error":"bad_name","next":9})"},
       err("bad_name"),
       {0, 1}},
      {"a page that is no object", {"[1,2]"}, ok("[]"), {0}},
      {"the host goes away", {R"({"entries":[{"k":"a"}],"next":1})", std::nullopt}, err("not_found"), {0, 1}},
  };
  const Case* current = nullptr;
  std::vector<std::uint64_t> asked;
  std::vector<std::string> files;
  start_host([&](host::HostCmd& c) {
    auto* read = std::get_if<cmd::JournalRead>(&c);
    if (!read) return false;
    auto reply = std::move(read->reply);
    files.push_back(read->file);
    asked.push_back(read->offset);
    const std::size_t n = asked.size() - 1;
    if (n < current->pages.size() && current->pages[n]) reply.send(parsed(*current->pages[n]));
    return true;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    asked.clear();
    EXPECT_EQ(call("journal_read", R"({"file":"h-1-s.jsonl"})"), c.answer);
    EXPECT_EQ(asked, c.asked);
  }
  EXPECT_EQ(files.front(), "h-1-s.jsonl");
}

TEST_F(JournalCommands, AppendingWritesTheViewersOwnJournal) {
  // Nothing to write still answers; the session text cannot lead out of the folder.
  EXPECT_EQ(call("journal_append", R"({"session":"s/../1","started":1700000000000,"head":{"peer_id":"123"},)"
                                   R"("entries":[]})"),
            ok("null"));
  EXPECT_EQ(call("journal_append", R"({"session":"s/../1","started":1700000000000,"head":{"peer_id":"123"},)"
                                   R"("entries":[{"k":"chat","t":1700000000500,"dir":"out"},{"no_kind":1}]})"),
            ok("null"));
  const std::string name = journal::journal_file_name("viewer", 1'700'000'000'000, "s/../1");
  EXPECT_EQ(name, "v-1700000000000-s1.jsonl");
  ASSERT_TRUE(std::filesystem::exists(folder() / name));
  EXPECT_EQ(listed_files(), std::vector<std::string>{name});
  const std::string read = call("journal_read", R"({"file":")" + name + R"("})");
  EXPECT_NE(read.find(R"({"dir":"out","k":"chat","t":1700000000500})"), std::string::npos) << read;
  EXPECT_EQ(read.find("no_kind"), std::string::npos) << read;

  EXPECT_EQ(call("journal_append", R"({"session":"s","started":-1,"head":null,"entries":[]})"),
            err("invalid args `started` for command `journal_append`: invalid value: integer `-1`, expected u64"));
  // A folder that cannot be made: "write".
  std::filesystem::remove_all(folder());
  { std::ofstream(folder()) << "x"; }
  EXPECT_EQ(call("journal_append", R"({"session":"s","started":1,"head":{},"entries":[{"k":"chat"}]})"), err("write"));
}

}  // namespace
}  // namespace pontra::test
