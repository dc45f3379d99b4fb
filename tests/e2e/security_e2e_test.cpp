// Who may reach the host, as the person at it manages that from the main window's Security tab and a technician
// meets it at the viewer: the unattended password admits without a question and locks out after wrong guesses, a
// revoked computer is asked again, and a device blocked by a scam report is asked again once it is unblocked.

#include <gtest/gtest.h>

#include "e2e/session_pair.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Kasztan-2026!wiosna";

class SecurityRuns : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // The viewer dials the host from its main page, with a password; its viewer window opens.
  void dial(const std::string& pw) {
    ASSERT_TRUE(viewer_->eval("main", "document.getElementById('target').value = " + quoted(host_id()) +
                                          "; document.getElementById('password').value = " + quoted(pw) +
                                          "; document.getElementById('target').closest('form').requestSubmit();"
                                          " return true;"));
    const auto label = viewer_->wait_window("viewer-");
    ASSERT_TRUE(label) << viewer_->diagnostics();
    viewer_label_ = *label;
  }

  // Types a password into the viewer's password card, once the card shows; the card of the answer is a new one.
  void retry_password(const std::string& pw) {
    ASSERT_TRUE(viewer_->eval(viewer_label_, "const pw = " + quoted(pw) + R"JS(;
      const card = document.querySelector(".card");
      card.dataset.answered = "1";
      card.querySelector("input[type=password]").value = pw;
      card.querySelector("form").requestSubmit();
      return true;)JS"));
  }

  // Waits for the viewer's card of this phase that came after the last answered one; its text.
  std::string card_after_answer(const std::string& phase, const std::string& selector) {
    const std::string script = "const card = document.querySelector('.card'); return document.body.dataset.phase === " +
                               quoted(phase) + " && !!card && !card.dataset.answered && !!card.querySelector(" +
                               quoted(selector) + ");";
    if (!viewer_->wait_true(viewer_label_, script, 60s))
      return "(no " + phase + " card)" + page_text(*viewer_, viewer_label_) + host_->diagnostics() + viewer_->diagnostics();
    const auto text = viewer_->eval(viewer_label_, "return document.querySelector('.card " + selector + "').textContent;");
    const auto s = text ? text->as_string() : std::nullopt;
    return s ? std::string(*s) : std::string();
  }

  // The viewer's ended card asks again; the host's new consent window must name the viewer.
  void reconnect_is_asked() {
    ASSERT_TRUE(viewer_->wait_true(viewer_label_, R"JS(
      return ["ended", "denied"].includes(document.body.dataset.phase) &&
        !!document.querySelector(".card .actions button.primary");)JS",
                                   60s))
        << page_text(*viewer_, viewer_label_);
    ASSERT_TRUE(
        viewer_->eval(viewer_label_, "document.querySelector('.card .actions button.primary').click(); return true;"));
    const auto accept = host_->wait_window("accept-", seen_accept_);
    ASSERT_TRUE(accept) << page_text(*viewer_, viewer_label_) << host_->diagnostics();
    accept_label_ = *accept;
    seen_accept_.push_back(*accept);
    ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
      return !!(document.getElementById("caller-name") || document.getElementById("drawer-title"));)JS"))
        << page_text(*host_, accept_label_);
    const auto asked = host_->eval(accept_label_, "return document.getElementById('caller-name')?.textContent ?? null;");
    ASSERT_TRUE(asked);
    EXPECT_EQ(json::write(*asked), quoted(kViewerName)) << "the host let the viewer in without asking" << host_->diagnostics()
                                                        << page_text(*host_, accept_label_);
  }

  // Clicks the action button of the Security list row naming the viewer, then Yes in the confirmation.
  void confirm_row_action(const std::string& list, const std::string& button) {
    const std::string row = "[...document.querySelectorAll('#" + list + " li[data-id]')].find((li) => "
                            "li.querySelector('.who')?.textContent === " + quoted(kViewerName) + ")";
    ASSERT_TRUE(host_->wait_true("main", "return !!" + row + ";", 30s)) << page_text(*host_, "main");
    ASSERT_TRUE(host_->eval("main", row + ".querySelector(" + quoted(button) + ").click(); return true;"));
    ASSERT_TRUE(host_->wait_true("main", "return !!document.getElementById('confirm-yes');", 10s));
    ASSERT_TRUE(host_->eval("main", "document.getElementById('confirm-yes').click(); return true;"));
  }
};

TEST_F(SecurityRuns, UnattendedPasswordAdmitsWithoutAQuestion) {
  ASSERT_NO_FATAL_FAILURE(set_password(kPassword));
  ASSERT_NO_FATAL_FAILURE(dial(kPassword));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'live';", 90s))
      << page_text(*viewer_, viewer_label_) << host_->diagnostics();
  // Whatever window the host shows for the session, none of them asks.
  for (const AppWindowInfo& w : host_->windows()) {
    if (!w.label.starts_with("accept-")) continue;
    const auto asks = host_->eval(w.label, "return !!(document.getElementById('accept') || "
                                           "document.getElementById('caller-name'));");
    ASSERT_TRUE(asks);
    EXPECT_EQ(json::write(*asks), "false") << page_text(*host_, w.label);
  }
  const auto password_gone = viewer_->eval("main", "return document.getElementById('password').value === '';");
  ASSERT_TRUE(password_gone);
  EXPECT_EQ(json::write(*password_gone), "true");
  // Neither side's log holds the password.
  for (Instance* side : {host_.get(), viewer_.get()}) {
    EXPECT_EQ(read_file(side->world().app_log()).find(kPassword), std::string::npos) << side->world().app_log();
  }
}

TEST_F(SecurityRuns, WrongPasswordsAreRefusedAndLockTheDeviceOut) {
  ASSERT_NO_FATAL_FAILURE(set_password(kPassword));
  ASSERT_NO_FATAL_FAILURE(dial("kasztan-2026!wiosna"));
  EXPECT_EQ(card_after_answer("password", ".error"), "Wrong password. Try again.");
  for (int attempt = 2; attempt <= 3; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(retry_password("Kasztan-2026!wiosna" + std::to_string(attempt)));
    EXPECT_EQ(card_after_answer("password", ".error"), "Wrong password. Try again.") << "attempt " << attempt;
  }
  // Three failures lock this device out: even the right password is refused now, in words.
  ASSERT_NO_FATAL_FAILURE(retry_password(kPassword));
  EXPECT_EQ(card_after_answer("denied", ".reason"),
            "Too many wrong passwords: the computer refuses passwords for a few minutes.");
  viewer_->snapshot(viewer_label_, "e2e-viewer-locked-out");
  // Nobody at the host was asked about any of it.
  for (const AppWindowInfo& w : host_->windows()) EXPECT_FALSE(w.label.starts_with("accept-")) << w.label;
}

TEST_F(SecurityRuns, RevokedComputerIsAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  // The technician asks for permanent access and the person at the host allows it.
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=tools]').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-tab=host]');", 30s));
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-tab=host]').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-role=trust]');", 30s))
      << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=trust]').click(); return true;"));
  // The question says what permanent access lets in: calls at any time without asking, with the permissions the
  // session has now, and where it is taken back.
  ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
    const li = document.querySelector("#questions li[data-kind=trust]");
    if (!li) return false;
    const items = [...li.querySelectorAll(".items li")].map((e) => e.textContent);
    const ticked = [...document.querySelectorAll("ul.perms input[id^=dperm-]:checked")]
      .map((i) => i.closest("label").textContent);
    return li.querySelector(".what").textContent.endsWith(
        "asks for permanent access to this computer. If you allow it, they can connect at any time without asking, " +
        "with these permissions:") &&
      items.length > 0 && JSON.stringify(items) === JSON.stringify(ticked) &&
      li.querySelector(".note")?.textContent ===
        "You can take permanent access back in the Security tab, under Remembered computers.";)JS",
                               30s))
      << page_text(*host_, accept_label_);
  ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
    const allow = document.querySelector("#questions li[data-kind=trust] button.allow");
    if (!allow || allow.classList.contains("settling")) return false;
    allow.click();
    return true;)JS",
                               30s))
      << page_text(*host_, accept_label_);
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, R"JS(
    return document.querySelector("[data-role=trust-state]")?.textContent === "Permanent access granted.";)JS",
                                 30s))
      << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('header.toolbar button.danger').click(); return true;"));
  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('ended-title');", 30s));

  // The host's Security tab lists the viewer under remembered computers; revoking empties the list.
  ASSERT_NO_FATAL_FAILURE(host_security());
  ASSERT_TRUE(host_->wait_true("main", "return !!document.querySelector('#sec-trusted-list li[data-id]');", 30s));
  host_->eval("main", "document.getElementById('sec-trusted').scrollIntoView(); return true;");
  host_->snapshot("main", "e2e-host-security-trusted");
  ASSERT_NO_FATAL_FAILURE(confirm_row_action("sec-trusted-list", "button.revoke"));
  ASSERT_TRUE(host_->wait_true("main", R"JS(
    return document.getElementById("sec-trusted-list")?.textContent === "No computer has permanent access.";)JS",
                               30s))
      << page_text(*host_, "main");

  ASSERT_NO_FATAL_FAILURE(reconnect_is_asked());
}

TEST_F(SecurityRuns, ScamReportBlocksUntilUnblockedThenAsksAgain) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('report-scam');", 30s));
  ASSERT_TRUE(host_->eval(accept_label_, "document.getElementById('report-scam').click(); return true;"));
  // Nothing happens before the person has read what will and confirmed it.
  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.getElementById('report-yes');", 30s))
      << page_text(*host_, accept_label_);
  const auto asked = host_->eval(accept_label_, "return document.querySelector('.dialog p')?.textContent;");
  ASSERT_TRUE(asked && asked->as_string());
  EXPECT_NE(asked->as_string()->find("ends at once and the caller's device is blocked"), std::string::npos)
      << *asked->as_string();
  EXPECT_EQ(json::write(*viewer_->eval(viewer_label_, "return document.body.dataset.phase;")), "\"live\"");
  ASSERT_TRUE(host_->eval(accept_label_, "document.getElementById('report-yes').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return ['ended', 'denied'].includes(document.body.dataset.phase);",
                                 30s))
      << page_text(*viewer_, viewer_label_);
  // Then the end of the session says what was done: the device blocked and the report with the service.
  ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
    const b = document.getElementById("scam-blocked")?.textContent || "";
    return b.startsWith("The device ") &&
      b.endsWith(" is blocked: further calls from it are refused without asking. You can undo this in the Security tab.") &&
      document.getElementById("scam-sent")?.textContent === "The report was sent to the Pontra service." &&
      !document.getElementById("scam-again");)JS",
                               30s))
      << page_text(*host_, accept_label_);
  host_->snapshot(accept_label_, "e2e-host-scam-reported");

  // The blocked device is listed; a call from it now is refused without a question at the host.
  ASSERT_NO_FATAL_FAILURE(host_security());
  ASSERT_TRUE(host_->wait_true("main", "return !!document.querySelector('#sec-blocked-list li[data-id]');", 30s))
      << page_text(*host_, "main");
  host_->eval("main", "document.getElementById('sec-blocked').scrollIntoView(); return true;");
  host_->snapshot("main", "e2e-host-security-blocked");
  ASSERT_TRUE(viewer_->eval(viewer_label_, R"JS(
    const card = document.querySelector(".card");
    card.dataset.answered = "1";
    card.querySelector(".actions button.primary").click();
    return true;)JS"));
  const std::string refused = card_after_answer("denied", ".reason");
  EXPECT_FALSE(refused.empty()) << page_text(*viewer_, viewer_label_);
  for (const AppWindowInfo& w : host_->windows()) {
    if (!w.label.starts_with("accept-")) continue;
    const auto asks = host_->eval(w.label, "return !!document.getElementById('caller-name');");
    ASSERT_TRUE(asks);
    EXPECT_EQ(json::write(*asks), "false") << "a blocked device was asked about" << page_text(*host_, w.label);
  }

  ASSERT_NO_FATAL_FAILURE(confirm_row_action("sec-blocked-list", "button.unblock"));
  ASSERT_TRUE(host_->wait_true("main", R"JS(
    return document.getElementById("sec-blocked-list")?.textContent === "No device is blocked.";)JS",
                               30s))
      << page_text(*host_, "main");
  ASSERT_NO_FATAL_FAILURE(reconnect_is_asked());
}

}  // namespace
}  // namespace pontra::test
