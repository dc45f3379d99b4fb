#pragma once

// The main window's page over scripted commands: its settings record and the answers every opening needs.

#include <string>

#include "engine/util/json.hpp"
#include "shell/pages/page_fixture.hpp"

namespace pontra::test {

// The settings record the page reads, with the values the tests vary.
inline std::string main_config(bool has_password, bool hide_id, const std::string& allow = "[]") {
  return std::string(R"({"device_id":"731604258","name":"Biuro","has_password":)") + (has_password ? "true" : "false") +
         R"(,
  "signal_url":"wss://pontra.example/ws","force_relay":false,"scam_warning_seen":false,"mock":false,
  "autostart":false,"autostart_available":true,"ask_own_devices":true,"mask_passwords":true,"mask_own":false,
  "finance_protection":true,"finance_own":false,"ask_own_device_files":true,"openh264":true,"record_auto":false,
  "keep_awake":true,"console":false,"camera_unattended":false,"clip_sync":true,"clip_dir":"both","idle_minutes":0,
  "lock_on_end":false,"session_frame":true,"unattended_allow":)" +
         allow + R"(,"invite_only":false,
  "invite_only_unsupported":false,"help_unsupported":false,"help_ticket_unsupported":false,"hide_id":)" +
         (hide_id ? "true" : "false") + R"(,
  "upnp":false,"direct_port":0,"relay":""})";
}

class MainPageFixture : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    answer("get_status", R"({"state":"online","id":"731604258","alias":null,"invite_only_unconfirmed":false})");
    answer("get_config", main_config(false, false));
    answer("set_tray_texts", "null");
    answer("set_update_notice", "null");
    answer("rtc_bridge_ready", "true");
    answer("debug_log", "null");
  }
  void open_main() {
    open_page("main", "index.html", "document.querySelector('#status-text')?.textContent === 'Online'", 1000, 760);
    // Earlier tests of this process may have left a language or recent targets in the shared storage.
    js("main", "(localStorage.clear(), 0)");
  }
  // The page switched to English as a person does it, in the settings, then the tab `nav` (e.g. "#nav-security")
  // opened again.
  void english_from_settings(const std::string& nav) {
    const auto click = [&](const std::string& selector) {
      js("main", "document.querySelector(" + json::write(json::Value(selector)) + ").click()");
    };
    click("#nav-settings");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#set-language')"));
    js("main",
       "(() => { const s = document.querySelector('#set-language'); s.value = 'en'; "
       "s.dispatchEvent(new Event('change')); return 0; })()");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#settings-title')?.textContent === 'Settings'"));
    click(nav);
  }
};

}  // namespace pontra::test
