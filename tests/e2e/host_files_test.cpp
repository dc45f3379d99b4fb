// Files of the host between two instances on two X servers, driven through the pages: a file copied on the host
// is offered to the viewer, asked for at the computer and arrives whole; folders on the host are made, renamed and
// deleted from the viewer's file manager, each allowed in the host's consent window; a download stopped half-way
// leaves nothing behind at the viewer.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "e2e/session_pair.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/run_program.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `size` bytes that no pattern compresses, written to `path`.
void write_noise(const fs::path& path, std::size_t size) {
  std::mt19937_64 gen(size);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's SHA-256 as sha256sum prints it, or "".
std::string sha256_of(const fs::path& path) {
  util::RunSpec spec;
  spec.argv = {"sha256sum", "--", path.string()};
  spec.deadline = std::chrono::seconds(30);
  auto out = util::run_program(spec);
  return out && out->out.size() >= 64 ? out->out.substr(0, 64) : std::string();
}

// Everything below `dir` whose name holds `part`.
std::vector<fs::path> found_below(const fs::path& dir, const std::string& part) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(part) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

std::string listed(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += "\n  " + p.string();
  return out;
}

class HostFiles : public ::testing::Test, protected SessionPair {
 protected:
  void open(std::vector<std::string> grant) {
    PairOptions options;
    options.clip_sync = true;
    options.grant = std::move(grant);
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  }
  void TearDown() override { owners_.clear(); }

  // The host's clipboard holds `paths` as a file list, as a file manager puts it there.
  void copy_files_on_host(const std::vector<fs::path>& paths) {
    const fs::path list = host_->world().home() / ".copied-list";
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      for (const auto& p : paths) out << "file://" << p.string() << "\r\n";
    }
    util::ChildSpec spec;
    spec.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", list.string()};
    spec.env_set = {{"DISPLAY", host_->world().display()}};
    spec.err = util::ChildStdio::null;
    spec.out = util::ChildStdio::null;
    auto child = util::ChildProcess::start(spec);
    ASSERT_TRUE(child);
    owners_.push_back(std::move(*child));
  }


  // Opens the file manager and, in each pane, the home folder of its side.
  void open_homes() {
    ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=files]"));
    const std::string remote_home = host_->world().home().string();
    const std::string local_home = viewer_->world().home().string();
    ASSERT_NO_FATAL_FAILURE(viewer_click(".pane[data-side=remote] li[data-path=" + quoted(remote_home) + "] .name"));
    ASSERT_TRUE(viewer_true("return document.querySelector('.pane[data-side=remote] .path')?.textContent === " +
                            quoted(remote_home) + ";"))
        << page_text(*viewer_, viewer_label_);
    ASSERT_NO_FATAL_FAILURE(viewer_click(".pane[data-side=local] li[data-path=" + quoted(local_home) + "] .name"));
    ASSERT_TRUE(viewer_true("return document.querySelector('.pane[data-side=local] .path')?.textContent === " +
                            quoted(local_home) + ";"))
        << page_text(*viewer_, viewer_label_);
  }
  // Types `name` into the open change form of the remote pane and submits it.
  void submit_change(const std::string& name) {
    ASSERT_TRUE(viewer_true("const i = document.querySelector('.pane[data-side=remote] .change input'); if (!i) "
                            "return false; i.value = " +
                            quoted(name) +
                            "; document.querySelector('.pane[data-side=remote] .change "
                            "button[type=submit]').click(); return true;"))
        << page_text(*viewer_, viewer_label_);
  }
  std::string remote_entry(const fs::path& path) {
    return ".pane[data-side=remote] li[data-path=" + quoted(path.string()) + "]";
  }

  std::vector<util::ChildProcess> owners_;
};

TEST_F(HostFiles, AFileCopiedOnTheHostIsAskedForAtTheComputerAndArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(open({"files_from_host"}));
  const fs::path source = host_->world().home() / "raport.bin";
  write_noise(source, 3u << 20);
  const std::string want = sha256_of(source);
  ASSERT_EQ(want.size(), 64u);
  ASSERT_NO_FATAL_FAILURE(copy_files_on_host({source}));

  ASSERT_NO_FATAL_FAILURE(viewer_click("[data-role=clip]"));
  ASSERT_TRUE(viewer_true("return !!document.querySelector('aside.clip .offer .get:not([disabled])');"))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  EXPECT_TRUE(viewer_true("return document.querySelector('aside.clip .offer .what').textContent.includes('raport.bin');",
                          5s))
      << page_text(*viewer_, viewer_label_);
  ASSERT_NO_FATAL_FAILURE(viewer_click("aside.clip .offer .get"));

  // The copy waits for the person at the computer, who reads which file it is.
  ASSERT_TRUE(viewer_true("return !!document.querySelector('aside.clip .transfer');")) << page_text(*viewer_, viewer_label_);
  // The viewer's world: its home, and the folders beside it that the program writes to.
  const fs::path viewer_world = viewer_->world().home().parent_path();
  EXPECT_TRUE(found_below(viewer_world, "raport.bin").empty());
  EXPECT_TRUE(host_->wait_true(accept_label_, R"JS(
    return document.querySelector('#questions > li[data-kind=file] .what')?.textContent ===
      "The caller wants to copy 1 file from this computer:";)JS"))
      << page_text(*host_, accept_label_);
  ASSERT_NO_FATAL_FAILURE(allow_at_host("file", "raport.bin"));

  ASSERT_TRUE(viewer_true("return !!document.querySelector('aside.clip .transfer.done');", 120s))
      << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_) << viewer_->diagnostics();
  const auto got = found_below(viewer_world, "raport.bin");
  ASSERT_EQ(got.size(), 1u) << listed(got);
  EXPECT_EQ(sha256_of(got[0]), want) << got[0];
}

TEST_F(HostFiles, FoldersOnTheHostAreMadeRenamedAndDeletedFromTheViewerEachAllowedAtTheComputer) {
  const auto home = [&] { return host_->world().home(); };
  ASSERT_NO_FATAL_FAILURE(open({"files_browse"}));
  fs::create_directories(home() / "Stary");
  fs::create_directories(home() / "Do usunięcia" / "w środku");
  std::ofstream(home() / "Do usunięcia" / "w środku" / "plik.txt") << "treść";
  ASSERT_NO_FATAL_FAILURE(open_homes());

  // A new folder.
  ASSERT_NO_FATAL_FAILURE(viewer_click(".pane[data-side=remote] .mkdir"));
  ASSERT_NO_FATAL_FAILURE(submit_change("Nowy folder"));
  ASSERT_NO_FATAL_FAILURE(allow_at_host("module", home().string()));
  ASSERT_TRUE(eventually([&] { return fs::is_directory(home() / "Nowy folder"); }, 30s))
      << page_text(*viewer_, viewer_label_);
  EXPECT_TRUE(viewer_true("return !!document.querySelector(" + quoted(remote_entry(home() / "Nowy folder")) + ");"))
      << page_text(*viewer_, viewer_label_);

  // A rename.
  ASSERT_NO_FATAL_FAILURE(viewer_click(remote_entry(home() / "Stary") + " .rename"));
  ASSERT_NO_FATAL_FAILURE(submit_change("Nowa nazwa"));
  ASSERT_NO_FATAL_FAILURE(allow_at_host("module", "Nowa nazwa"));
  ASSERT_TRUE(eventually([&] { return fs::is_directory(home() / "Nowa nazwa") && !fs::exists(home() / "Stary"); }, 30s))
      << page_text(*viewer_, viewer_label_);

  // A deletion of a folder with content.
  ASSERT_NO_FATAL_FAILURE(viewer_click(remote_entry(home() / "Do usunięcia") + " .delete"));
  ASSERT_NO_FATAL_FAILURE(viewer_click(".pane[data-side=remote] .change button[type=submit]"));
  ASSERT_NO_FATAL_FAILURE(allow_at_host("module", "Do usunięcia"));
  ASSERT_TRUE(eventually([&] { return !fs::exists(home() / "Do usunięcia"); }, 30s))
      << page_text(*viewer_, viewer_label_);
  EXPECT_TRUE(fs::is_directory(home() / "Nowy folder"));
  EXPECT_TRUE(fs::is_directory(home() / "Nowa nazwa"));
}

TEST_F(HostFiles, ACancelledDownloadLeavesNothingAtTheViewer) {
  ASSERT_NO_FATAL_FAILURE(open({"files_browse", "files_from_host"}));
  const fs::path big = host_->world().home() / "duzy.bin";
  write_noise(big, 192u << 20);
  ASSERT_NO_FATAL_FAILURE(open_homes());
  ASSERT_NO_FATAL_FAILURE(viewer_click(remote_entry(big) + " .copy"));

  // Allowed at the computer if it asks, then stopped while bytes arrive.
  const std::string running = "document.querySelector('.transfer.running[data-kind=down]')";
  ASSERT_TRUE(eventually(
      [&] {
        host_->eval(accept_label_, "document.querySelector('#questions > li .allow:not([disabled])')?.click(); return 0;");
        const auto shown = viewer_->eval(viewer_label_, "return !!" + running + ";");
        return shown && shown->as_bool().value_or(false);
      },
      120s))
      << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_);
  const fs::path home = viewer_->world().home().parent_path();  // the home and the folders beside it
  EXPECT_FALSE(found_below(home, ".pontra-pobieranie-").empty()) << "no staging folder while the bytes arrive";
  ASSERT_TRUE(viewer_true("const b = " + running + "?.querySelector('button:not(.reveal)'); if (!b) return false; "
                          "b.click(); return true;"))
      << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(viewer_true("return !!document.querySelector('.transfer.cancelled[data-kind=down]');", 30s))
      << page_text(*viewer_, viewer_label_);

  EXPECT_TRUE(eventually(
      [&] { return found_below(home, "duzy").empty() && found_below(home, ".pontra-pobieranie-").empty(); }, 20s))
      << "left at the viewer:" << listed(found_below(home, "duzy")) << listed(found_below(home, ".pontra-pobieranie-"));
}

}  // namespace
}  // namespace pontra::test
