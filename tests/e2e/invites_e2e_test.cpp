// Invitations between two instances: the person at the host makes an invitation in the main window and lets only
// invitations in; a technician who dials the ID is refused with the reason, the one who follows the invitation's
// link is let in as the invitation allows. Afterwards both sides' History shows the session, and an invitation for
// one device lets the technician in once the PIN typed in the viewer is right. The viewer's own recording of a
// session plays from its History in the desktop's player.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "e2e/session_pair.hpp"
#include "e2e/steps.hpp"
#include "support/eventually.hpp"
#include "support/signal_server_api.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class InviteRuns : public ::testing::Test, protected SessionPair {
 protected:
  // No consent window of the host holds a question to accept: the invitation let the viewer in without one.
  void nobody_was_asked(const std::string& why) {
    for (const AppWindowInfo& w : host_->windows()) {
      if (!w.label.starts_with("accept-")) continue;
      const auto asks = host_->eval(w.label, "return !!document.getElementById('accept');");
      ASSERT_TRUE(asks);
      EXPECT_EQ(json::write(*asks), "false") << why << page_text(*host_, w.label);
    }
  }
  // The host's new invitation, made in its Invitations tab: control and no question at the computer. Its link.
  std::string make_invitation() {
    open_tab(*host_, "invites", "#inv-form");
    EXPECT_TRUE(host_->eval("main", R"JS(
      document.getElementById("inv-ask").checked = false;
      document.getElementById("inv-note").value = "Drukarka";
      document.getElementById("inv-form").requestSubmit();
      return true;)JS"));
    EXPECT_TRUE(host_->wait_true("main", "return !!document.getElementById('inv-link')?.value;", 30s))
        << page_text(*host_, "main") << host_->diagnostics();
    const auto link = host_->eval("main", "return document.getElementById('inv-link').value;");
    const auto s = link ? link->as_string() : std::nullopt;
    return s ? std::string(*s) : std::string();
  }

  // The viewer's viewer window once it has ended with a reason; that reason's text.
  std::string refusal() {
    if (!viewer_->wait_true(viewer_label_, R"JS(
          return ["error", "denied", "ended"].includes(document.body.dataset.phase) &&
            !!document.querySelector(".card .reason");)JS",
                            60s))
      return "(no refusal)" + page_text(*viewer_, viewer_label_);
    const auto text = viewer_->eval(viewer_label_, "return document.querySelector('.card .reason').textContent;");
    const auto s = text ? text->as_string() : std::nullopt;
    return s ? std::string(*s) : std::string();
  }
};

TEST_F(InviteRuns, OnlyTheInvitationsLinkGetsInAndTheSessionIsInHistory) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string link = make_invitation();
  ASSERT_TRUE(link.starts_with("pontra://invite/")) << link;
  const std::vector<SignalApi::ListedInvite> made = server_->api().invites();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].host_id, host_id());
  host_->snapshot("main", "e2e-host-invitation");

  // Only invitations and the owner's own devices from now on.
  open_tab(*host_, "settings", "#set-invite_only");
  ASSERT_TRUE(host_->eval("main", "document.getElementById('set-invite_only').click(); return true;"));
  ASSERT_TRUE(host_->wait_true("main", "return document.getElementById('set-invite_only').checked;", 30s))
      << page_text(*host_, "main");

  // Dialled by its ID, the host is not reached: the viewer names the reason.
  ASSERT_TRUE(eventually(
      [&] {
        if (!viewer_->eval("main", "const t = document.getElementById('target'); t.value = " + quoted(host_id()) +
                                       "; t.closest('form').requestSubmit(); return true;"))
          return false;
        const auto label = viewer_->wait_window("viewer-");
        if (!label) return false;
        viewer_label_ = *label;
        return refusal() == "That computer takes connections only by invitation.";
      },
      60s))
      << refusal() << host_->diagnostics();
  for (const AppWindowInfo& w : host_->windows()) EXPECT_FALSE(w.label.starts_with("accept-")) << w.label;
  viewer_->snapshot(viewer_label_, "e2e-viewer-invite-only");

  // Followed from the viewer's main window, the link connects with the invitation and nobody is asked.
  open_tab(*viewer_, "invites", "#inv-open-url");
  ASSERT_TRUE(viewer_->eval("main", "document.getElementById('inv-open-url').value = " + quoted(link) +
                                        "; document.getElementById('inv-open').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true("main", "return !!document.getElementById('link-continue');", 30s))
      << page_text(*viewer_, "main");
  ASSERT_TRUE(viewer_->eval("main", "document.getElementById('link-continue').click(); return true;"));
  ASSERT_TRUE(
      viewer_->wait_true("main", "return document.getElementById('inv-follow-status')?.textContent !== '';", 30s))
      << page_text(*viewer_, "main");
  const auto label = viewer_->wait_window("viewer-");
  ASSERT_TRUE(label);
  viewer_label_ = *label;
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'live';", 90s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics() << viewer_->diagnostics();
  ASSERT_NO_FATAL_FAILURE(nobody_was_asked("the invitation asked the person at the computer"));
  const auto info = host_->eval("main",
                                "const bridge = await import('/assets/bridge.js');"
                                " const s = await bridge.invoke('active_sessions'); return s;");
  ASSERT_TRUE(info);
  EXPECT_EQ(json::write(*info->find("host")), "1") << json::write(*info);

  ASSERT_TRUE(
      viewer_->eval(viewer_label_, "document.querySelector('header.toolbar button.danger').click(); return true;"));
  ASSERT_TRUE(
      viewer_->wait_true(viewer_label_, "return ['ended', 'error'].includes(document.body.dataset.phase);", 30s))
      << page_text(*viewer_, viewer_label_);

  // The host's History lists the session with its entries; the viewer's shows it and opens its report.
  const std::string host_entries = newest_history(*host_);
  EXPECT_TRUE(host_entries.starts_with(std::string(kViewerName) + ": ")) << host_entries;
  // Admitted through the invitation, with its control and without its clipboard.
  const auto granted = host_entries.find("Access granted through the invitation: ");
  ASSERT_NE(granted, std::string::npos) << host_entries;
  const std::string perms = host_entries.substr(granted, host_entries.find('\n', granted) - granted);
  EXPECT_NE(perms.find("Control mouse and keyboard"), std::string::npos) << perms;
  EXPECT_EQ(perms.find("Use the clipboard"), std::string::npos) << perms;
  host_->snapshot("main", "e2e-host-history-invited");
  const std::string viewer_entries = newest_history(*viewer_);
  EXPECT_FALSE(viewer_entries.empty());
  ASSERT_TRUE(viewer_->eval("main", "document.getElementById('hist-report').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true("main", "return !!document.getElementById('hist-report-link');", 30s))
      << page_text(*viewer_, "main") << viewer_->diagnostics();
  const auto pdf = viewer_->eval("main", "return document.getElementById('hist-report-link').download;");
  ASSERT_TRUE(pdf && pdf->as_string());
  EXPECT_TRUE(pdf->as_string()->ends_with(".pdf")) << json::write(*pdf);
  viewer_->snapshot("main", "e2e-viewer-history-report");

  // An invitation for one device with its PIN, made on the host's Invitations tab: the viewer that follows its link
  // is asked for the PIN in words, told when it is wrong, and let in without a question once it is right.
  // The host refuses an unattended invitation for a moment after the viewer's last input reached it: the person at
  // the computer makes it again until it is taken.
  open_tab(*host_, "invites", "#inv-form");
  ASSERT_TRUE(host_->eval("main", R"JS(
      document.getElementById("inv-unattended").click();
      document.getElementById("inv-note").value = "Serwis bez nadzoru";
      return true;)JS"));
  ASSERT_TRUE(eventually(
      [&] {
        if (!host_->eval("main", "document.getElementById('inv-form').requestSubmit(); return true;")) return false;
        return host_->wait_true("main", R"JS(
            return !!document.getElementById('inv-pin') ||
              (document.getElementById('inv-create-error').textContent !== '' &&
               !document.getElementById('inv-create').disabled);)JS",
                                30s) &&
               host_->wait_true("main", "return !!document.getElementById('inv-pin');", 1ms);
      },
      60s))
      << page_text(*host_, "main") << host_->diagnostics();
  const auto pin_link = host_->eval("main", "return document.getElementById('inv-link').value;");
  ASSERT_TRUE(pin_link && pin_link->as_string());
  std::string pin;
  for (const SignalApi::ListedInvite& i : server_->api().invites()) {
    if (pin_link->as_string()->ends_with("/" + i.code) && i.pin) pin = *i.pin;
  }
  ASSERT_FALSE(pin.empty()) << json::write(*pin_link);
  EXPECT_NE(page_text(*host_, "main").find(pin), std::string::npos) << "the PIN is shown once beside its link";
  host_->snapshot("main", "e2e-host-pin-invitation");

  open_tab(*viewer_, "invites", "#inv-open-url");
  ASSERT_TRUE(viewer_->eval("main", "document.getElementById('inv-open-url').value = " +
                                        quoted(std::string(*pin_link->as_string())) +
                                        "; document.getElementById('inv-open').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true("main", "return !!document.getElementById('link-continue');", 30s))
      << page_text(*viewer_, "main");
  ASSERT_TRUE(viewer_->eval("main", "document.getElementById('link-continue').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'pin';", 90s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  EXPECT_EQ(page_text(*viewer_, viewer_label_).find(pin), std::string::npos);
  const auto card_says = [&](const std::string& role) {
    const auto said = viewer_->eval(viewer_label_, "return document.querySelector('[data-role=" + role +
                                                       "]')?.textContent ?? null;");
    const auto s = said ? said->as_string() : std::nullopt;
    return s ? std::string(*s) : std::string("(none)") + page_text(*viewer_, viewer_label_);
  };
  EXPECT_EQ(card_says("pin-needed"),
            "This invitation lets you in only with its PIN. Type the PIN you were given apart from the link.");
  const auto type_pin = [&](const std::string& typed) {
    ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=pin]').value = " + quoted(typed) +
                                                 "; document.querySelector('.card form').requestSubmit(); return true;"));
  };
  ASSERT_NO_FATAL_FAILURE(type_pin(pin == "000000" ? "111111" : "000000"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-role=pin-wrong]');", 60s))
      << page_text(*viewer_, viewer_label_);
  EXPECT_EQ(card_says("pin-wrong"), "That PIN is not right. Check it and type it again.");
  viewer_->snapshot(viewer_label_, "e2e-viewer-pin-wrong");
  ASSERT_NO_FATAL_FAILURE(type_pin(pin));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'live';", 90s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics() << viewer_->diagnostics();
  ASSERT_NO_FATAL_FAILURE(nobody_was_asked("the PIN invitation asked the person at the computer"));
}

TEST_F(InviteRuns, TheViewersRecordingPlaysFromItsHistory) {
  // The desktop's player is a program on the viewer's PATH that writes down what it was given.
  TempDir bin;
  const std::filesystem::path said = bin / "played.txt";
  put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + said.string() + "'\n");
  ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
  PairOptions options;
  options.viewer_env = {
      {"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}};
  options.grant = {"recording"};
  ASSERT_NO_FATAL_FAILURE(start(options));
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));

  // The technician records a while and stops; the recording is kept on the viewer's computer.
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-role=record]');", 30s));
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=record]').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(
      viewer_label_, "return document.querySelector('[data-role=record]').getAttribute('aria-pressed') === 'true';",
      60s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  // The host's screen changes for a few seconds, so that frames (a key frame first) reach the recorder.
  for (std::uint16_t n = 1; n <= 40; ++n) {
    window_->paint(static_cast<std::uint16_t>(0x2345 + n));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=record]').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(
      viewer_label_, "return document.querySelector('[data-role=record]').getAttribute('aria-pressed') === 'false';",
      60s))
      << page_text(*viewer_, viewer_label_);
  const auto note = viewer_->eval(viewer_label_, "return document.querySelector('[data-role=rec-note]')?.textContent;");
  ASSERT_TRUE(note && note->as_string());
  EXPECT_TRUE(note->as_string()->starts_with("Recording saved")) << json::write(*note) << viewer_->diagnostics();
  ASSERT_TRUE(
      viewer_->eval(viewer_label_, "document.querySelector('header.toolbar button.danger').click(); return true;"));
  ASSERT_TRUE(
      viewer_->wait_true(viewer_label_, "return ['ended', 'error'].includes(document.body.dataset.phase);", 30s))
      << page_text(*viewer_, viewer_label_);

  // History: the session's recording is listed and Play hands the file to the desktop's player once.
  newest_history(*viewer_);
  ASSERT_TRUE(viewer_->wait_true("main", "return !!document.querySelector('#hist-recordings li .play');", 30s))
      << page_text(*viewer_, "main");
  const auto path = viewer_->eval("main", "return document.querySelector('#hist-recordings li').dataset.path;");
  ASSERT_TRUE(path && path->as_string());
  const std::string file(*path->as_string());
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  viewer_->snapshot("main", "e2e-viewer-history-recording");
  ASSERT_TRUE(viewer_->eval("main", "document.querySelector('#hist-recordings li .play').click(); return true;"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(said) && !slurp(said).empty(); }, 30s))
      << page_text(*viewer_, "main");
  EXPECT_EQ(slurp(said), std::filesystem::canonical(file).string() + "\n");
}

}  // namespace
}  // namespace pontra::test
