// Faults with real processes around a running session: a peer's process killed in the middle of a file transfer
// (nothing staged is lost, the next session resumes), and the signalling server going away while the peers talk
// directly to each other.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "e2e/session_pair.hpp"
#include "e2e/steps.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBigFile = 20u << 20;

// The same 20 MiB every time they are asked for: a resumed copy can only match if both sides wrote these bytes.
std::string big_content() {
  std::string out(kBigFile, '\0');
  std::uint32_t x = 0x9E3779B9u;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  const auto d = crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return crypto::hex_encode(d);
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The largest regular file below `folder` that is not one of `except`, with its inode; none when there is none.
struct Found {
  std::filesystem::path path;
  std::uint64_t size = 0;
  ino_t inode = 0;
};
std::optional<Found> largest_file(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& except = {}) {
  std::optional<Found> best;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::find(except.begin(), except.end(), it->path()) != except.end()) continue;
    if (!best || static_cast<std::uint64_t>(st.st_size) > best->size)
      best = Found{it->path(), static_cast<std::uint64_t>(st.st_size), st.st_ino};
  }
  return best;
}

// From the host's log, for each start of a transfer of this kind, how many bytes the other side had already.
const std::regex kUploadStart(R"(pliki: wysylanie \d+ do .* B, juz jest (\d+) B\))");
const std::regex kDownloadStart(R"(pliki: pobieranie .* B, wznowienie od (\d+) B)");
std::vector<std::uint64_t> transfer_starts(const std::filesystem::path& log, const std::regex& start) {
  std::vector<std::uint64_t> out;
  for (const std::string& line : read_lines(log)) {
    std::smatch m;
    if (std::regex_search(line, m, start)) out.push_back(std::stoull(m[1].str()));
  }
  return out;
}

constexpr const char* kHostState = R"JS(
  return document.getElementById("status-text")?.parentElement?.dataset.state ?? null;)JS";

class Faults : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  std::string host_state() {
    const auto v = host_->eval("main", kHostState);
    return v && v->as_string() ? std::string(*v->as_string()) : std::string();
  }

  // Opens a folder in one pane, answering the host's questions (browsing the host's files is asked) meanwhile.
  bool open_in(const std::string& side, const std::filesystem::path& path) {
    const std::string script = open_folder_script(side, path.string());
    return eventually([&] {
      allow_on_host();
      const auto v = viewer_->eval(viewer_label_, script);
      return v && v->as_bool().value_or(false);
    }, 60s);
  }
  // Allows whatever the person at the host is asked in the sessions' windows.
  void allow_on_host() {
    for (const AppWindowInfo& w : host_->windows()) {
      if (!w.label.starts_with("accept-")) continue;
      (void)host_->eval(w.label, R"JS(
        for (const b of document.querySelectorAll("button.allow")) b.click();
        return true;)JS");
    }
  }
  bool start_copy(const std::string& side, const std::filesystem::path& path) {
    const std::string script = copy_script(side, path.string());
    return eventually([&] {
      const auto v = viewer_->eval(viewer_label_, script);
      return v && v->as_bool().value_or(false);
    }, 30s);
  }
  // The viewer program started again after it was killed.
  void restart_viewer() {
    viewer_->restart();
    ASSERT_TRUE(viewer_->wait_true("main", "return !!document.getElementById('target');", 90s))
        << viewer_->diagnostics();
  }
  // The class of the first or the last row of this kind in the transfer list.
  std::string transfer_state(const std::string& kind, bool last = true) {
    const auto v = viewer_->eval(viewer_label_, "return [...document.querySelectorAll('ol.transfers li.transfer[data-kind=" +
                                                    kind + "]')].at(" + (last ? "-1" : "0") + ")?.className ?? null;");
    return v && v->as_string() ? std::string(*v->as_string()) : std::string();
  }
  // The viewer connects from its main page again; the host admits it (asked again, or back within its grace time).
  void connect_from_main() {
    ASSERT_TRUE(viewer_->eval("main", "const t = document.getElementById('target'); t.value = " + quoted(host_id()) +
                                          "; t.closest('form').requestSubmit(); return true;"));
    const auto label = viewer_->wait_window("viewer-");
    ASSERT_TRUE(label) << viewer_->diagnostics();
    viewer_label_ = *label;
    const bool live = eventually([&] {
      for (const AppWindowInfo& w : host_->windows()) {
        if (!w.label.starts_with("accept-")) continue;
        if (std::find(seen_accept_.begin(), seen_accept_.end(), w.label) == seen_accept_.end()) {
          accept_label_ = w.label;
          seen_accept_.push_back(w.label);
        }
        (void)host_->eval(w.label, R"JS(
          document.getElementById("scam-ack")?.click();
          const b = document.getElementById("accept");
          if (b && !b.disabled && !b.getAttribute("aria-busy")) b.click();
          return true;)JS");
      }
      const auto v = viewer_->eval(viewer_label_, "return document.body.dataset.phase === 'live';");
      return v && v->as_bool().value_or(false);
    }, 120s);
    ASSERT_TRUE(live) << page_text(*viewer_, viewer_label_) << viewer_->diagnostics() << host_->diagnostics();
  }

  // The server again on the port it had, reporting registrations as the first one did.
  void restart_server(std::uint16_t port) {
    {
      std::lock_guard lock(mu_);
      ids_.clear();
    }
    SignalServerOptions options;
    options.tls = false;
    options.ws_port = port;
    options.on_register = [this](std::string_view role, std::string_view id, std::string_view name) {
      std::lock_guard lock(mu_);
      if (role == "host") ids_[std::string(name)] = std::string(id);
    };
    // The old server's closed connections may hold the port until the system lets go of them (a minute).
    ASSERT_TRUE(eventually([&] {
      try {
        server_ = std::make_unique<SignalServer>(options);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }, 150s)) << "the port " << port << " stayed taken";
  }
};

TEST_F(Faults, TheViewerKilledDuringAnUploadLeavesTheStagedPartAndTheNextSessionResumesIt) {
  const std::string content = big_content();
  const std::string sha = sha256_hex(content);
  const std::filesystem::path inbox = host_->world().home() / "Odbior";
  write_bytes(inbox / "stary.txt", "stare dane\n");
  write_bytes(viewer_->world().home() / "wielki.bin", content);

  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(open_in("local", viewer_->world().home())) << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(open_in("remote", inbox)) << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_);
  ASSERT_TRUE(start_copy("local", viewer_->world().home() / "wielki.bin")) << page_text(*viewer_, viewer_label_);

  // Cut once a part has arrived.
  std::optional<Found> staged;
  ASSERT_TRUE(eventually([&] {
    allow_on_host();
    staged = largest_file(inbox / "krv-fm");
    return staged && staged->size >= (1u << 20);
  }, 120s)) << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_) << host_->diagnostics();
  viewer_->child().signal(SIGKILL);
  ASSERT_TRUE(viewer_->child().wait_exit(10s));
  staged = largest_file(inbox / "krv-fm");
  ASSERT_TRUE(staged);
  ASSERT_LT(staged->size, kBigFile) << "the upload ended before the viewer could be killed";

  // The host notices the viewer is gone and ends the session by itself.
  EXPECT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('ended-title');", 90s))
      << page_text(*host_, accept_label_);
  // What was staged stays, nothing of the folder went, and no half file stands under the target name.
  const auto kept = largest_file(inbox / "krv-fm");
  ASSERT_TRUE(kept) << "the staged part was removed";
  EXPECT_EQ(kept->path, staged->path);
  EXPECT_GE(kept->size, staged->size);
  EXPECT_EQ(read_file(inbox / "stary.txt"), "stare dane\n");
  EXPECT_FALSE(std::filesystem::exists(inbox / "wielki.bin"));

  // The viewer, started again, sends the same file into the same folder: the upload goes on from what was staged.
  ASSERT_NO_FATAL_FAILURE(restart_viewer());
  ASSERT_NO_FATAL_FAILURE(connect_from_main());
  ASSERT_TRUE(open_in("local", viewer_->world().home())) << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(open_in("remote", inbox)) << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(start_copy("local", viewer_->world().home() / "wielki.bin"));
  ASSERT_TRUE(eventually([&] {
    allow_on_host();
    return transfer_state("up").find("done") != std::string::npos;
  }, 180s)) << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  EXPECT_EQ(sha256_hex(read_file(inbox / "wielki.bin")), sha);
  EXPECT_EQ(read_file(inbox / "stary.txt"), "stare dane\n");
  const auto starts = transfer_starts(host_->world().app_log(), kUploadStart);
  ASSERT_EQ(starts.size(), 2u) << read_file(host_->world().app_log());
  EXPECT_EQ(starts[0], 0u);
  EXPECT_GT(starts[1], 0u) << "the second upload did not go on from the staged part";
}

TEST_F(Faults, TheHostKilledDuringADownloadLeavesThePartialFileAndTheNextSessionResumesIt) {
  const std::string content = big_content();
  const std::filesystem::path shared = host_->world().home() / "Udostepnione";
  write_bytes(shared / "duzy.bin", content);
  const std::filesystem::path inbox = viewer_->world().home() / "Odbior";
  std::filesystem::create_directories(inbox);

  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(open_in("local", inbox)) << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(open_in("remote", shared)) << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_);
  ASSERT_TRUE(start_copy("remote", shared / "duzy.bin")) << page_text(*viewer_, viewer_label_);

  std::optional<Found> partial;
  ASSERT_TRUE(eventually([&] {
    allow_on_host();
    partial = largest_file(inbox);
    return partial && partial->size >= (1u << 20);
  }, 120s)) << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_) << viewer_->diagnostics();
  host_->child().signal(SIGKILL);
  ASSERT_TRUE(host_->child().wait_exit(10s));

  // The viewer keeps what it received.
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase !== 'live';", 90s))
      << page_text(*viewer_, viewer_label_);
  const auto kept = largest_file(inbox);
  ASSERT_TRUE(kept) << "the partial file was removed";
  EXPECT_EQ(kept->path, partial->path);
  EXPECT_LT(kept->size, kBigFile) << "the download ended before the host could be killed";
  EXPECT_FALSE(std::filesystem::exists(inbox / "duzy.bin"));

  // The host program starts again and the viewer connects again from its window: the download goes on.
  const std::string id = host_id();
  {
    std::lock_guard lock(mu_);
    ids_.clear();
  }
  host_->restart();
  ASSERT_TRUE(eventually([&] { return !host_id().empty(); }, 90s)) << host_->diagnostics();
  EXPECT_EQ(host_id(), id);
  seen_accept_.clear();
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(true));
  // Back in a session, the file panel lists the cut download as interrupted.
  ASSERT_TRUE(open_in("local", inbox)) << page_text(*viewer_, viewer_label_);
  EXPECT_NE(transfer_state("down", false).find("interrupted"), std::string::npos) << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(open_in("remote", shared)) << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(start_copy("remote", shared / "duzy.bin"));
  ASSERT_TRUE(eventually([&] {
    allow_on_host();
    const std::string s = transfer_state("down");
    return s.find("done") != std::string::npos || s.find("error") != std::string::npos;
  }, 180s)) << page_text(*viewer_, viewer_label_) << viewer_->diagnostics();
  ASSERT_NE(transfer_state("down").find("done"), std::string::npos) << page_text(*viewer_, viewer_label_);
  EXPECT_EQ(sha256_hex(read_file(inbox / "duzy.bin")), sha256_hex(content));
  const auto starts = transfer_starts(host_->world().app_log(), kDownloadStart);
  ASSERT_EQ(starts.size(), 2u) << read_file(host_->world().app_log());
  EXPECT_EQ(starts[0], 0u);
  EXPECT_GT(starts[1], 0u) << "the second download did not go on from the partial file";
}

TEST_F(Faults, TheSignallingServerStoppedDuringASessionLeavesTheSessionAndTheHostRegistersAgain) {
  const std::string id = host_id();
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(wait_picture("e2e-faults-signal-before")) << viewer_->diagnostics();
  ASSERT_TRUE(host_->wait_true("main", "return document.getElementById('status-text')?.parentElement?.dataset.state === 'online';", 30s))
      << page_text(*host_, "main");
  ASSERT_TRUE(viewer_->eval(viewer_label_, kCounterObserver));

  const std::uint16_t port = server_->ws_port();
  server_.reset();

  // The host knows it lost the server...
  ASSERT_TRUE(eventually([&] {
    const std::string s = host_state();
    return s == "connecting" || s == "offline";
  }, 60s)) << page_text(*host_, "main");
  // ...while the session goes on over the peers' own connection: a new picture arrives, a click goes back.
  window_->paint(0x0A5C);
  EXPECT_TRUE(viewer_->wait_true(viewer_label_, "return window.__counterLog.some(([v]) => v === 0x0A5C);", 30s))
      << "the picture stopped with the server";
  EXPECT_TRUE(click_picture(0.25, 0.25)) << "input stopped with the server";
  EXPECT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'live';", 5s))
      << page_text(*viewer_, viewer_label_);

  // The server back on its port: the host registers again under the same ID and shows it is online.
  ASSERT_NO_FATAL_FAILURE(restart_server(port));
  ASSERT_TRUE(eventually([&] { return !host_id().empty(); }, 120s)) << host_->diagnostics();
  EXPECT_EQ(host_id(), id);
  EXPECT_TRUE(eventually([&] { return host_state() == "online"; }, 60s)) << page_text(*host_, "main");
  EXPECT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'live';", 5s))
      << page_text(*viewer_, viewer_label_);

  // The viewer ends the session and a new one is made through the server that came back.
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('header.toolbar button.danger').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'ended';", 30s))
      << page_text(*viewer_, viewer_label_);
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(true));
  EXPECT_TRUE(wait_picture("e2e-faults-signal-after")) << viewer_->diagnostics();
}

}  // namespace
}  // namespace pontra::test
