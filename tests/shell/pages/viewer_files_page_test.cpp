// The viewer's file-manager panel in a real web view: both sides listed, a host file downloaded through the
// native receive commands (segment, raw chunks, digest, done) and revealed, a local file uploaded from native reads.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/blob.hpp"
#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

std::string files_sha(std::string_view bytes) {
  return session::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class ViewerFilesPageTest : public ViewerPageTest {
 protected:
  // The raw chunks the page sent natively: the "x-id" header and the body.
  std::vector<std::pair<std::string, std::string>> chunks_;

  void record_chunks() {
    shell_->commands().add("fmx_recv_chunk", [this](ui::Invocation call, ui::Responder r) {
      const std::string* id = call.header("x-id");
      chunks_.emplace_back(id ? *id : "", call.body);
      r.resolve_json("null");
    });
  }
  void live() { go_live(); }
  // Clicks the button `button` of the entry `path` in the pane `side`.
  void click_entry(const std::string& side, const std::string& path, const std::string& button) {
    ASSERT_TRUE(
        wait_js(kLabel, "!!document.querySelector(`.pane[data-side=" + side + "] li[data-path='" + path + "']`)"));
    js(kLabel, "(document.querySelector(`.pane[data-side=" + side + "] li[data-path='" + path + "'] ." + button +
                   "`).click(), 0)");
  }
  std::int64_t id_of(const json::Value& m) {
    const json::Value* id = m.find("id");
    return id && id->as_i64() ? *id->as_i64() : -1;
  }
};

constexpr const char* kLocalPlaces =
    R"({"path":"","parent":null,"entries":[{"name":"home","path":"/home/t","dir":true,"size":0,"mtime":0,"hidden":false,"prot":false}],"more":false})";
constexpr const char* kLocalHome =
    R"({"path":"/home/t","parent":"/home","entries":[{"name":"notes.txt","path":"/home/t/notes.txt","dir":false,"size":5,"mtime":1,"hidden":false,"prot":false}],"more":false})";

TEST_F(ViewerFilesPageTest, DownloadsAHostFileAndUploadsALocalOne) {
  respond("fmx_list", [](const json::Value& args) -> Reply {
    const auto path = args.find("path")->as_string().value_or("");
    return {true, path.empty() ? kLocalPlaces : kLocalHome};
  });
  answer("fmx_recv_begin", "null");
  answer("fmx_seg", "null");
  answer("fmx_seg_end", "null");
  answer("fmx_recv_done", R"(["/home/t/report (1).pdf"])");
  answer("fmx_reveal", "null");
  answer("fmx_send_begin", R"({"token":3,"files":[{"i":0,"path":"notes.txt","size":5,"dir":false}]})");
  answer("fmx_read_sha", "\"" + files_sha("hello") + "\"");
  answer("fmx_send_free", "null");
  std::vector<std::pair<std::uint64_t, bool>> reads;
  shell_->commands().add("fmx_read", [&reads](ui::Invocation call, ui::Responder r) {
    const auto offset = static_cast<std::uint64_t>(call.args.find("offset")->as_i64().value_or(-1));
    reads.emplace_back(offset, call.args.find("first")->as_bool().value_or(false));
    r.resolve_bytes(std::string("hello").substr(std::min<std::uint64_t>(offset, 5)));
  });
  record_chunks();
  live();

  // The panel opens on the places of both sides.
  js(kLabel, "(document.querySelector('[data-role=files]').click(), 0)");
  const json::Value places = dc(0, "fm_list");
  EXPECT_EQ(str_of(places, "path"), "");
  // The host asks the person at the computer first: the pane says what it waits for instead of loading.
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.pane[data-side=remote] .loading')"));
  bridge_->dc_msg(0, R"({"t":"fm_wait","id":)" + std::to_string(id_of(places)) + "}");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.pane[data-side=remote] .loading.consent')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('.pane[data-side=remote] .loading').textContent"),
            "Czekam, aż osoba przy komputerze pozwoli przeglądać pliki…");
  snapshot(kLabel, "viewer-files-consent");
  bridge_->dc_msg(
      0,
      R"({"t":"fm_list","id":)" + std::to_string(id_of(places)) +
          R"(,"path":"","parent":null,"entries":[{"name":"home","path":"/home/u","dir":true,"size":0,"mtime":0}],"more":false})");
  click_entry("local", "/home/t", "name");
  ASSERT_TRUE(wait_calls("fmx_list", 2));
  EXPECT_EQ(json::write(calls("fmx_list")[1].args), R"({"path":"/home/t"})");
  click_entry("remote", "/home/u", "name");
  json::Value listed;
  ASSERT_TRUE(pump_until(
      [&] {
        for (const auto& m : bridge_->dc_texts(0)) {
          if (str_of(m, "t") == "fm_list" && str_of(m, "path") == "/home/u") listed = m;
        }
        return !listed.is_null();
      },
      20s));
  bridge_->dc_msg(0, R"({"t":"fm_part","id":)" + std::to_string(id_of(listed)) +
                         R"(,"entries":[{"name":"Photos","path":"/home/u/Photos","dir":true,"size":0,"mtime":0}]})");
  bridge_->dc_msg(
      0,
      R"({"t":"fm_list","id":)" + std::to_string(id_of(listed)) +
          R"(,"path":"/home/u","parent":"/home","entries":[{"name":"report.pdf","path":"/home/u/report.pdf","dir":false,"size":11,"mtime":5}],"more":false})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('.pane[data-side=remote] li').length === 2"));
  EXPECT_EQ(js(kLabel, "document.querySelector('.pane[data-side=remote] .path').textContent"), "/home/u");
  snapshot(kLabel, "viewer-files");

  // The download: the host's list, one segment in two pieces, its digest, the end.
  click_entry("remote", "/home/u/report.pdf", "copy");
  const json::Value get = dc(0, "fm_get");
  EXPECT_EQ(str_of(get, "path"), "/home/u/report.pdf");
  EXPECT_EQ(json::write(*get.find("have")), "{}");
  const std::string id = std::to_string(id_of(get));
  const std::string data = "hello world";
  bridge_->dc_msg(0,
                  R"({"t":"fm_files","id":)" + id +
                      R"(,"xid":21,"files":[{"i":0,"path":"report.pdf","size":11,"dir":false}],"at":[0],"skipped":0})");
  bridge_->dc_msg(1, R"({"t":"blob","id":4,"kind":"fm","size":11,"offer":21,"i":0,"at":0})");
  bridge_->send_binary(std::string("\x01\x01", 2) + data.substr(0, 6));
  bridge_->send_binary(std::string("\x01\x01", 2) + data.substr(6));
  bridge_->dc_msg(1, R"({"t":"blob_end","id":4,"sha256":")" + files_sha(data) + "\"}");
  bridge_->dc_msg(0, R"({"t":"fm_done","id":)" + id + R"(,"xid":21})");
  ASSERT_TRUE(wait_calls("fmx_recv_done"));
  EXPECT_EQ(
      json::write(calls("fmx_recv_begin")[0].args, json::Style::compact, json::KeyOrder::sorted),
      R"({"at":[0],"dir":"/home/t","files":[{"dir":false,"i":0,"path":"report.pdf","size":11}],"id":21,"src":"/home/u/report.pdf"})");
  EXPECT_EQ(json::write(calls("fmx_seg")[0].args, json::Style::compact, json::KeyOrder::sorted),
            R"({"at":0,"i":0,"id":21})");
  ASSERT_EQ(chunks_.size(), 1u);
  EXPECT_EQ(chunks_[0], std::make_pair(std::string("21"), data));
  EXPECT_EQ(str_of(calls("fmx_seg_end")[0].args, "sha256"), files_sha(data));
  EXPECT_EQ(json::write(calls("fmx_recv_done")[0].args), R"({"id":21})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.transfer.done .reveal')"));
  js(kLabel, "(document.querySelector('.transfer.done .reveal').click(), 0)");
  ASSERT_TRUE(wait_calls("fmx_reveal"));
  EXPECT_EQ(json::write(calls("fmx_reveal")[0].args), R"({"path":"/home/t/report (1).pdf"})");

  // The upload: registered natively, announced, then read from the host's offset and closed by the digest.
  click_entry("local", "/home/t/notes.txt", "copy");
  const json::Value put = dc(0, "fm_put");
  EXPECT_EQ(str_of(put, "dir"), "/home/u");
  EXPECT_EQ(json::write(calls("fmx_send_begin")[0].args), R"({"paths":["/home/t/notes.txt"]})");
  // While the host asks about saving into its folder, the transfer names that wait.
  bridge_->dc_msg(0, R"({"t":"fm_wait","id":)" + std::to_string(id_of(put)) + "}");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.transfer.consent')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('.transfer.consent .state').textContent"),
            "Czekam, aż osoba przy komputerze pozwoli zapisać pliki…");
  bridge_->dc_msg(0, R"({"t":"fm_ready","id":)" + std::to_string(id_of(put)) + R"(,"xid":22,"have":[2]})");
  const json::Value end = dc(1, "blob_end");
  EXPECT_EQ(str_of(end, "sha256"), files_sha("hello"));
  const json::Value header = bridge_->find_dc(1, "blob");
  EXPECT_EQ(json::write(header, json::Style::compact, json::KeyOrder::sorted),
            R"({"at":2,"i":0,"id":1,"kind":"fm","offer":22,"size":3,"t":"blob"})");
  EXPECT_EQ(reads, (std::vector<std::pair<std::uint64_t, bool>>{{2, true}}));
  std::string sent;
  for (const auto& m : bridge_->dc_texts(-1)) sent += std::string(m.as_string().value_or(""));
  EXPECT_EQ(sent, std::string("\x01", 1) + "llo");
  bridge_->dc_msg(
      0, R"({"t":"fm_done","id":)" + std::to_string(id_of(put)) + R"(,"xid":22,"names":["notes.txt"],"count":1})");
  ASSERT_TRUE(wait_calls("fmx_send_free"));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('.transfer.done').length === 2"));
  snapshot(kLabel, "viewer-files-transfers");
}

TEST_F(ViewerFilesPageTest, AFailedStepShowsItsTranslatedError) {
  respond("fmx_list", [](const json::Value& args) -> Reply {
    const auto path = args.find("path")->as_string().value_or("");
    return {true, path.empty() ? kLocalPlaces : kLocalHome};
  });
  refuse("fmx_recv_begin", "no_space");
  live();
  js(kLabel, "(document.querySelector('[data-role=files]').click(), 0)");
  const json::Value places = dc(0, "fm_list");
  bridge_->dc_msg(0, R"({"t":"fm_err","id":)" + std::to_string(id_of(places)) + R"(,"code":"access_denied"})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.pane[data-side=remote] .error')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('.pane[data-side=remote] .error').textContent"), "Brak dostępu.");
  click_entry("local", "/home/t", "name");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.pane[data-side=local] .path').textContent === '/home/t'"));
  // The host's folder opens on a second try; a download the local side cannot take is stopped at the host too.
  js(kLabel,
     "(document.querySelector('[data-role=files]').click(), document.querySelector('[data-role=files]').click(), 0)");
  json::Value again;
  ASSERT_TRUE(pump_until(
      [&] {
        const auto lists = bridge_->dc_texts(0);
        int n = 0;
        for (const auto& m : lists) {
          if (str_of(m, "t") == "fm_list" && ++n == 2) again = m;
        }
        return !again.is_null();
      },
      20s));
  bridge_->dc_msg(
      0,
      R"({"t":"fm_list","id":)" + std::to_string(id_of(again)) +
          R"(,"path":"/srv","parent":"/","entries":[{"name":"big.iso","path":"/srv/big.iso","dir":false,"size":9,"mtime":0}],"more":false})");
  click_entry("remote", "/srv/big.iso", "copy");
  const json::Value get = dc(0, "fm_get");
  bridge_->dc_msg(0, R"({"t":"fm_files","id":)" + std::to_string(id_of(get)) +
                         R"(,"xid":5,"files":[{"i":0,"path":"big.iso","size":9,"dir":false}],"at":[0],"skipped":0})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.transfer.error')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('.transfer.error .state').textContent"), "Brak miejsca na dysku.");
  EXPECT_EQ(id_of(dc(0, "fm_cancel")), id_of(get));
}

// Both sides' places are said in words, and the whole disk can be opened but never sent or fetched in one go.
TEST_F(ViewerFilesPageTest, PlacesAreNamedInWordsAndTheWholeDiskIsNotOfferedForCopying) {
  constexpr const char* kPlaces =
      R"({"path":"","parent":null,"entries":[{"name":"home","path":"/home/t","dir":true,"size":0,"mtime":0,"hidden":false,"prot":false},)"
      R"({"name":"downloads","path":"/home/t/Pobrane","dir":true,"size":0,"mtime":0,"hidden":false,"prot":false},)"
      R"({"name":"/","path":"/","dir":true,"size":0,"mtime":0,"hidden":false,"prot":false}],"more":false})";
  respond("fmx_list", [&](const json::Value& args) -> Reply {
    const auto path = args.find("path")->as_string().value_or("");
    return {true, path.empty() ? kPlaces : kLocalHome};
  });
  live();
  js(kLabel, "(document.querySelector('[data-role=files]').click(), 0)");
  const json::Value places = dc(0, "fm_list");
  bridge_->dc_msg(0, R"({"t":"fm_list","id":)" + std::to_string(id_of(places)) +
                         R"(,"path":"","parent":null,"entries":[{"name":"home","path":"/home/u","dir":true,"size":0,"mtime":0},)"
                         R"({"name":"/","path":"/","dir":true,"size":0,"mtime":0}],"more":false})");
  const auto names = [&](const std::string& side) {
    return js(kLabel, "[...document.querySelectorAll('.pane[data-side=" + side + "] li .name')].map(e => e.textContent).join('|')");
  };
  const auto copies = [&](const std::string& side) {
    return js(kLabel, "[...document.querySelectorAll('.pane[data-side=" + side +
                          "] li')].map(li => li.dataset.path + (li.querySelector('.copy') ? '+' : '-')).join('|')");
  };
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('.pane[data-side=remote] li').length === 2 && "
                              "document.querySelectorAll('.pane[data-side=local] li').length === 3"));
  EXPECT_EQ(names("local"), "Folder domowy|Pobrane|Cały dysk");
  EXPECT_EQ(names("remote"), "Folder domowy|Cały dysk");
  EXPECT_EQ(copies("local"), "/home/t+|/home/t/Pobrane+|/-");
  EXPECT_EQ(copies("remote"), "/home/u+|/-");
  screen_snapshot(kLabel, "viewer-files-places-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.pane[data-side=local] li .name')?.textContent === 'Home folder'"));
  EXPECT_EQ(names("local"), "Home folder|Downloads|Whole disk");
  EXPECT_EQ(names("remote"), "Home folder|Whole disk");
  screen_snapshot(kLabel, "viewer-files-places-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.pane[data-side=local] li .name')?.textContent === 'Folder domowy'"));
  // Inside a folder the names are the files' own.
  click_entry("local", "/home/t", "name");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.pane[data-side=local] .path').textContent === '/home/t'"));
  EXPECT_EQ(names("local"), "notes.txt");
}

// Counts the page's messages of tag `t` on "control".
int count_dc(FakeBridge& bridge, const std::string& t) {
  int n = 0;
  for (const auto& m : bridge.dc_texts(0)) {
    if (const json::Value* tag = m.find("t"); tag && tag->as_string() == std::optional<std::string_view>(t)) ++n;
  }
  return n;
}

// Rename, new folder and delete on the host each wait for the person at the computer and say so; a refusal says
// that, a bad name is stopped in the page, a change made lists the folder again. Files chosen in the picker go to
// the host's open folder.
TEST_F(ViewerFilesPageTest, HostChangesAreAskedAtTheComputerAndPickedFilesAreSent) {
  respond("fmx_list", [](const json::Value& args) -> Reply {
    const auto path = args.find("path")->as_string().value_or("");
    return {true, path.empty() ? kLocalPlaces : kLocalHome};
  });
  answer("clipx_pick", "31");
  answer("fmx_send_pick", R"({"token":4,"files":[{"i":0,"path":"umowa.pdf","size":7,"dir":false}]})");
  live();
  js(kLabel, "(document.querySelector('[data-role=files]').click(), 0)");
  const json::Value places = dc(0, "fm_list");
  const std::string srv =
      R"(,"path":"/srv","parent":"/","entries":[{"name":"a.txt","path":"/srv/a.txt","dir":false,"size":3,"mtime":0},)"
      R"({"name":"Old","path":"/srv/Old","dir":true,"size":0,"mtime":0}],"more":false})";
  bridge_->dc_msg(0, R"({"t":"fm_list","id":)" + std::to_string(id_of(places)) + srv);
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('.pane[data-side=remote] li').length === 2"));
  const auto remote = [](const std::string& sel) { return "document.querySelector('.pane[data-side=remote] " + sel + "')"; };
  const auto submit = [&](const std::string& name) {
    js(kLabel, "(" + remote(".change input") + ".value = " + json::write(json::Value(name)) + ", " +
                   remote(".change button[type=submit]") + ".click(), 0)");
  };
  const auto lists_after = [&](int n) {
    return pump_until([&] { return count_dc(*bridge_, "fm_list") >= n; }, 20s);
  };

  // A new folder: a name that cannot be one stays in the page; a good one is asked at the computer.
  js(kLabel, "(" + remote(".mkdir") + ".click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!!" + remote(".change[data-kind=mkdir] input")));
  for (const char* refused : {"a/b", "Nowy: folder", "raport.", "co?"}) {
    submit(refused);
    ASSERT_TRUE(wait_js(kLabel, "!!" + remote(".change .error"))) << refused;
    EXPECT_EQ(js(kLabel, remote(".change .error") + ".textContent"),
              "Nazwa nie może być pusta, być \".\" ani \"..\", kończyć się kropką ani spacją, mieć więcej niż 255 "
              "bajtów ani zawierać znaków sterujących ani żadnego z: \" * / : < > ? \\ |")
        << refused;
  }
  screen_snapshot(kLabel, "viewer-files-bad-name-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, remote(".change .error") + "?.textContent.startsWith('A name cannot be empty')"));
  screen_snapshot(kLabel, "viewer-files-bad-name-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, remote(".change .error") + "?.textContent.startsWith('Nazwa nie może')"));
  EXPECT_EQ(count_dc(*bridge_, "fm_mkdir"), 0);
  submit("Nowy");
  const json::Value mkdir = dc(0, "fm_mkdir");
  EXPECT_EQ(str_of(mkdir, "path"), "/srv");
  EXPECT_EQ(str_of(mkdir, "name"), "Nowy");
  bridge_->dc_msg(0, R"({"t":"fm_wait","id":)" + std::to_string(id_of(mkdir)) + "}");
  ASSERT_TRUE(wait_js(kLabel, "!!" + remote(".change .status.consent")));
  EXPECT_EQ(js(kLabel, remote(".change .status") + ".textContent"),
            "Czekam, aż osoba przy komputerze pozwoli na zmianę…");
  snapshot(kLabel, "viewer-files-change-consent");
  bridge_->dc_msg(0, R"({"t":"fm_ok","id":)" + std::to_string(id_of(mkdir)) + R"(,"path":"/srv/Nowy"})");
  ASSERT_TRUE(wait_js(kLabel, "!" + remote(".change")));
  ASSERT_TRUE(lists_after(2)) << "the folder is listed again";
  bridge_->dc_msg(0, R"({"t":"fm_list","id":)" + std::to_string(id_of(bridge_->dc_texts(0).back())) + srv);

  // A rename the person at the computer refuses.
  click_entry("remote", "/srv/a.txt", "rename");
  ASSERT_TRUE(wait_js(kLabel, remote(".change[data-kind=rename] input") + "?.value === 'a.txt'"));
  submit("b.txt");
  const json::Value rename = dc(0, "fm_rename");
  EXPECT_EQ(str_of(rename, "path"), "/srv/a.txt");
  EXPECT_EQ(str_of(rename, "name"), "b.txt");
  bridge_->dc_msg(0, R"({"t":"fm_err","id":)" + std::to_string(id_of(rename)) + R"(,"code":"bad_name"})");
  ASSERT_TRUE(wait_js(kLabel, "!!" + remote(".change .error")));
  EXPECT_EQ(js(kLabel, remote(".change .error") + ".textContent"), "Tej nazwy nie da się użyć na komputerze zdalnym.");
  submit("b.txt");
  ASSERT_TRUE(pump_until([&] { return count_dc(*bridge_, "fm_rename") >= 2; }, 20s));
  json::Value again;
  for (const json::Value& m : bridge_->dc_texts(0))
    if (str_of(m, "t") == "fm_rename") again = m;
  bridge_->dc_msg(0, R"({"t":"fm_err","id":)" + std::to_string(id_of(again)) + R"(,"code":"denied"})");
  ASSERT_TRUE(wait_js(kLabel, remote(".change .error") + "?.textContent === 'Osoba przy komputerze odmówiła.'"));
  js(kLabel, "(" + remote(".change .cancel") + ".click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!" + remote(".change")));

  // A deletion is confirmed in words first.
  click_entry("remote", "/srv/Old", "delete");
  ASSERT_TRUE(wait_js(kLabel, "!!" + remote(".change[data-kind=delete]")));
  EXPECT_EQ(js(kLabel, remote(".change p") + ".textContent"), "Usunąć Old na zdalnym komputerze?");
  snapshot(kLabel, "viewer-files-delete");
  js(kLabel, "(" + remote(".change button[type=submit]") + ".click(), 0)");
  const json::Value del = dc(0, "fm_delete");
  EXPECT_EQ(json::write(*del.find("paths")), R"(["/srv/Old"])");
  const int lists = count_dc(*bridge_, "fm_list");
  bridge_->dc_msg(0, R"({"t":"fm_ok","id":)" + std::to_string(id_of(del)) + "}");
  ASSERT_TRUE(lists_after(lists + 1));

  // Files from the picker into the open host folder.
  js(kLabel, "(" + remote(".send-pick") + ".click(), 0)");
  const json::Value put = dc(0, "fm_put");
  EXPECT_EQ(str_of(put, "dir"), "/srv");
  EXPECT_EQ(json::write(calls("fmx_send_pick")[0].args), R"({"pick":31})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.transfer[data-kind=up]')"));
}

}  // namespace
}  // namespace pontra::test
