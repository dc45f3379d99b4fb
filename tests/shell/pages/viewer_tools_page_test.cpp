// The viewer's Tools panel in a real web view with a scripted host: module runs with the question at the computer,
// progress, Cancel, refusals, a processes table sorted and filtered, an action behind its confirmation, the file
// check's findings, the symptom check's choice and diagnosis, the system overview and the host settings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

class ViewerToolsPageTest : public ViewerPageTest {
 protected:
  void live(const std::string& caps) {
    go_live();
    if (HasFatalFailure()) return;
    bridge_->dc_msg(0, caps);
  }
  std::string state_text() { return js(kLabel, "document.querySelector('[data-role=req-state]')?.textContent ?? ''"); }
  // Types `value` into the field `selector` names, as the page hears typing.
  void fill(const std::string& selector, const std::string& value) {
    std::string quoted;
    json::append_string(quoted, value);
    ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector(`" + selector + "`)")) << selector;
    js(kLabel, "(() => { const f = document.querySelector(`" + selector + "`); f.value = " + quoted +
                   "; f.dispatchEvent(new Event('input')); return 0; })()");
  }
  // The texts of the elements `selector` names, joined by "|".
  std::string texts(const std::string& selector) {
    return js(kLabel,
              "[...document.querySelectorAll(`" + selector + "`)].map((e) => e.textContent.trim()).join('|')");
  }
  std::string column(int n) {
    return js(kLabel, "[...document.querySelectorAll('[data-role=tools-table] tbody tr')].map((r) => r.cells[" +
                          std::to_string(n) + "].textContent).join(',')");
  }
};

constexpr const char* kCaps =
    R"({"t":"caps","v":1,"features":["journal","diag","host_settings","modules","trust_request","diag_upload"],
        "modules":["travok","processes","warp_drive"],"console_shells":[]})";

constexpr const char* kProcesses = R"({"module":"processes","verdict":"ok","can":["kill"],"count":4,"truncated":false,
  "items":[
    {"pid":101,"ppid":1,"name":"bash","cpu":0.4,"mem":4000000,"path":"/usr/bin/bash","started":1,"protected":false},
    {"pid":202,"ppid":1,"name":"firefox","cpu":37.5,"mem":900000000,"path":"/usr/lib/firefox/firefox","started":1,"protected":false},
    {"pid":1,"ppid":null,"name":"systemd","cpu":0.1,"mem":12000000,"path":"/usr/lib/systemd/systemd","started":1,"protected":true},
    {"pid":303,"ppid":202,"name":"firefox-web","cpu":12.25,"mem":300000000,"path":null,"started":1,"protected":false}]})";

TEST_F(ViewerToolsPageTest, ModulesRunAsTablesWithTheirStatesAndActionsAfterAConfirmation) {
  live(kCaps);
  // At caps the page asks for the settings, the journal and the overview by itself.
  EXPECT_FALSE(dc(0, "host_settings_get").is_null());
  EXPECT_EQ(json::write(dc(0, "journal_watch")), R"({"on":true,"t":"journal_watch"})");
  EXPECT_FALSE(dc(0, "diag").is_null());

  click("[data-role=tools]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=tools-panel]')"));
  EXPECT_EQ(js(kLabel, "[...document.querySelectorAll('.tools .modules button')].map((b) => b.textContent).join('|')"),
            "Sprawdzanie plików|Procesy|warp_drive")
      << "an unknown module shows by its id";

  // Processes: the question at the computer, progress, Cancel.
  click(".tools .modules button[data-module=processes]");
  click("[data-role=tools-run]");
  const auto first = nth("module_run", 1);
  EXPECT_EQ(str_of(first, "module"), "processes");
  EXPECT_EQ(json::write(*first.find("args")), "{}");
  bridge_->dc_msg(0, R"({"t":"module_progress","id":)" + id_of(first) + R"(,"pct":0,"note":"awaiting_host"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=req-state]')?.dataset.phase === 'waiting'"));
  EXPECT_EQ(state_text(), "Czekam, aż osoba przy komputerze pozwoli na „Procesy”…");
  bridge_->dc_msg(0, R"({"t":"module_progress","id":)" + id_of(first) + R"(,"pct":40,"note":"reading"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=req-state] progress')?.value === 40"));
  click("[data-role=tools-cancel]");
  EXPECT_EQ(json::write(nth("module_cancel", 1)), R"({"id":)" + id_of(first) + R"(,"t":"module_cancel"})");
  bridge_->dc_msg(0, R"({"t":"module_error","id":)" + id_of(first) + R"(,"code":"cancelled"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=req-state]')?.dataset.phase === 'cancelled'"));

  // The table: busiest first, sortable, filtered by name; the protected process offers no action.
  click("[data-role=tools-run]");
  const auto second = nth("module_run", 2);
  bridge_->dc_msg(0, R"({"t":"module_result","id":)" + id_of(second) + R"(,"report":)" + kProcesses + "}");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=tools-table] tbody tr').length === 4"));
  EXPECT_EQ(column(0), "firefox,firefox-web,bash,systemd");
  EXPECT_EQ(
      js(kLabel,
         "document.querySelectorAll('[data-role=tools-table] tbody tr')[3].querySelector('.row-action') === null"),
      "true");
  snapshot(kLabel, "viewer-tools-processes");
  click("[data-role=tools-table] th button[data-key=name]");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=tools-table] tbody td')?.textContent === 'bash'"));
  js(kLabel,
     "(() => { const f = document.querySelector('[data-role=tools-filter]'); f.value = 'FIRE'; "
     "f.dispatchEvent(new Event('input')); return 0; })()");
  EXPECT_EQ(column(0), "firefox,firefox-web");

  // Ending a process asks first; only the confirmation sends it, and the refusal shows its reason.
  js(kLabel, "(document.querySelector('[data-role=tools-table] tbody tr .row-action').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=tools-confirm]')"));
  EXPECT_EQ(text(kLabel, "[data-role=tools-confirm] p"), "Zakończyć proces „firefox” na zdalnym komputerze?");
  settle();
  EXPECT_EQ(sent("module_run").size(), 2u) << "nothing is sent before the confirmation";
  click("[data-role=confirm-yes]");
  const auto kill_run = nth("module_run", 3);
  EXPECT_EQ(json::write(*kill_run.find("args")), R"({"action":"kill","name":"firefox","pid":202})");
  bridge_->dc_msg(0, R"({"t":"module_error","id":)" + id_of(kill_run) + R"(,"code":"denied"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=req-state]')[1]?.dataset.phase === 'refused'"));
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('[data-role=req-state]')[1].textContent"),
            "Nie uruchomiono: osoba przy komputerze odmówiła.");

  // A module the page does not know runs like the others; "unsupported" is shown in words.
  click(".tools .modules button[data-module=warp_drive]");
  click("[data-role=tools-run]");
  const auto warp = nth("module_run", 4);
  EXPECT_EQ(str_of(warp, "module"), "warp_drive");
  bridge_->dc_msg(0, R"({"t":"module_error","id":)" + id_of(warp) + R"(,"code":"unsupported"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=req-state]')?.dataset.phase === 'refused'"));
  EXPECT_EQ(state_text(), "Nie uruchomiono: zdalny komputer tego nie potrafi.");

  // The file check: the folder and options go with the run; findings, duplicates and quarantine are listed.
  click(".tools .modules button[data-module=travok]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=travok-path]')"));
  js(kLabel,
     "(() => { const p = document.querySelector('[data-role=travok-path]'); p.value = '~/Photos'; "
     "p.dispatchEvent(new Event('input')); document.querySelector('[data-role=travok-dups]').click(); return 0; })()");
  click("[data-role=tools-run]");
  const auto check = nth("module_run", 5);
  EXPECT_EQ(json::write(*check.find("args")), R"({"duplicates":true,"mode":"quick","names":true,"path":"~/Photos"})");
  bridge_->dc_msg(0, R"({"t":"module_progress","id":)" + id_of(check) + R"(,"pct":50,"note":"checking:120:240"})");
  ASSERT_TRUE(wait_js(
      kLabel,
      "(document.querySelector('[data-role=req-state] .note')?.textContent ?? '') === 'Sprawdzam plik 120 z 240…'"));
  bridge_->dc_msg(0,
                  R"({"t":"module_result","id":)" + id_of(check) + R"(,"report":{"module":"travok","verdict":"warning",
    "path":"/home/anna/Photos","mode":"quick","checked":240,"damaged":2,"suspected":1,"skipped":3,"names_hidden":false,
    "items":[{"kind":"jpeg","size":2400000,"problem":"truncated","path":"wakacje/IMG_0041.jpg"},
             {"kind":"pdf","size":81000,"problem":"no_end_of_file","path":"umowa.pdf"},
             {"kind":"zip","size":5000,"problem":"bad_directory","suspected":true,"path":"stare/archiwum.zip"}],
    "duplicates":{"groups":1,"files":1,"wasted":3100000,"list":[{"size":3100000,"count":2,"files":["IMG_0100.jpg","kopia/IMG_0100.jpg"]}]},
    "quarantine":{"count":1,"dir":"Travok quarantine","items":[{"path":"zepsuty.png","reason":"damaged"}]}}})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=tools-table] tbody tr').length === 3"));
  EXPECT_EQ(text(kLabel, "[data-role=travok-summary]"),
            "/home/anna/Photos: sprawdzono 240, uszkodzone 2, podejrzane 1.");
  EXPECT_EQ(js(kLabel,
               "document.querySelectorAll('[data-role=dups] .row-action, [data-role=quarantine] .row-action').length"),
            "2");
  snapshot(kLabel, "viewer-tools-filecheck");
  click("[data-role=quarantine] .row-action");
  click("[data-role=confirm-yes]");
  EXPECT_EQ(json::write(*nth("module_run", 6).find("args")),
            R"({"action":"restore","files":[{"path":"zepsuty.png"}],"path":"/home/anna/Photos"})");
}

// A "slow" run whose load check found a busy processor, full memory and a long uptime, as the host reports it.
constexpr const char* kDiagnosis = R"({"module":"fenwax","verdict":"warning","symptom":"slow",
  "description":"Od rana wszystko się tnie","days":7,
  "causes":[{"confidence":"high","id":"too_little_ram"},{"confidence":"medium","id":"cpu_hog"}],
  "checks":[{"detail":"","id":"disk","status":"unsupported"},
            {"detail":"CPU 93%, RAM 15.2 GB / 16.0 GB","id":"load","status":"warning"},
            {"detail":"","id":"space","status":"unknown"}],
  "findings":[{"check":"load","id":"cpu_busy","severity":"warning","vars":{"name":"firefox","pct":93.0}},
              {"check":"load","id":"memory_full","severity":"warning","vars":{"name":"","total":"16.0 GB","used":"15.2 GB"}},
              {"check":"load","id":"uptime_long","severity":"info","vars":{"days":22}},
              {"check":"load","id":"fan_stuck","severity":"critical","vars":{}}],
  "next":["space","quellin","fenwax"],"unchecked":["space"]})";

TEST_F(ViewerToolsPageTest, TheSymptomCheckAsksForItsSymptomAndShowsTheDiagnosisInWords) {
  live(R"({"t":"caps","v":1,"features":["diag","modules"],"modules":["processes","fenwax","space","quellin"],
           "console_shells":[]})");
  click("[data-role=tools]");
  click(".tools .modules button[data-module=fenwax]");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=symptoms] input[type=radio]').length === 8"));
  EXPECT_EQ(texts("[data-role=symptoms] label"),
            "Działa wolno|Zawiesza się lub przestaje odpowiadać|Źle się uruchamia albo wcale|"
            "Grzeje się lub głośno szumi wentylator|Nie ma dźwięku|Nie działa internet|"
            "Dysk jest pełny lub pliki działają wolno|Coś innego");
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=tools-run]').disabled"), "true")
      << "nothing runs before a symptom is chosen";

  click("[data-symptom=slow]");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=tools-run]')?.disabled === false"));
  fill("[data-role=symptom-description]", "  Od rana wszystko się tnie ");
  fill("[data-role=symptom-days]", "7");
  screen_snapshot(kLabel, "viewer-tools-symptom-choice");
  click("[data-role=tools-run]");
  const auto run = nth("module_run", 1);
  EXPECT_EQ(str_of(run, "module"), "fenwax");
  EXPECT_EQ(json::write(*run.find("args")), R"({"days":7,"description":"Od rana wszystko się tnie","symptom":"slow"})");

  bridge_->dc_msg(0, R"({"t":"module_progress","id":)" + id_of(run) +
                         R"(,"pct":18,"note":"plan:disk,load,space,startup,events,crashes|1"})");
  ASSERT_TRUE(wait_js(kLabel, "(document.querySelector('[data-role=req-state] .note')?.textContent ?? '') === "
                              "'Sprawdzenie 2 z 6: Obciążenie procesora i pamięci…'"));
  bridge_->dc_msg(0, R"({"t":"module_result","id":)" + id_of(run) + R"(,"report":)" + kDiagnosis + "}");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=diagnosis]')"));
  EXPECT_EQ(text(kLabel, "[data-role=sym-verdict]"), "Coś wymaga uwagi.");
  EXPECT_EQ(text(kLabel, "[data-role=sym-asked]"), "Objaw: Działa wolno. Okres: ostatnich 7 dni.");
  EXPECT_EQ(texts("[data-role=sym-causes] li"),
            "Za mało pamięci na to, co działa (bardzo prawdopodobne)|Program stale obciąża procesor (prawdopodobne)");
  EXPECT_EQ(texts("[data-role=sym-findings] li"),
            "Ostrzeżenie: Procesor jest zajęty w 93 %, najbardziej przez firefox. (Obciążenie procesora i pamięci)|"
            "Ostrzeżenie: Pamięć jest prawie pełna: zajęte 15.2 GB z 16.0 GB. (Obciążenie procesora i pamięci)|"
            "Uwaga: Komputer działa od 22 dni bez ponownego uruchomienia. (Obciążenie procesora i pamięci)|"
            "Poważne: Sprawdzanie dało wynik, którego to okno nie potrafi nazwać. (Obciążenie procesora i pamięci)");
  EXPECT_EQ(texts("[data-role=sym-checks] tbody tr"),
            "Stan dyskuNiedostępne na zdalnym komputerze–|"
            "Obciążenie procesora i pamięciWymaga uwagiCPU 93%, RAM 15.2 GB / 16.0 GB|"
            "Wolne miejsce na dyskuNie wykonano–");
  EXPECT_EQ(texts("[data-role=sym-unchecked] li"), "Wolne miejsce na dysku");
  EXPECT_EQ(texts("[data-role=sym-next] li"), "Miejsce na dysku|Sterowniki|Diagnoza objawów");
  js(kLabel, "(document.querySelector('[data-role=diagnosis]').scrollIntoView(), 0)");
  screen_snapshot(kLabel, "viewer-tools-symptom-pl");

  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=sym-verdict]')?.textContent === "
                              "'Something needs attention.'"));
  EXPECT_EQ(texts("[data-role=sym-causes] li"),
            "Too little memory for what runs (very likely)|A program keeps the processor busy (likely)");
  EXPECT_EQ(texts("[data-role=sym-findings] li .text"),
            "The processor is 93 % busy, most of all with firefox.|Memory is almost full: 15.2 GB of 16.0 GB in use.|"
            "The computer has run for 22 days without a restart.|The check gave a result this window cannot name.");
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-symptom=slow]').checked"), "true") << "the choice stays";
  js(kLabel, "(document.querySelector('[data-role=diagnosis]').scrollIntoView(), 0)");
  screen_snapshot(kLabel, "viewer-tools-symptom-en");
}

TEST_F(ViewerToolsPageTest, TheOverviewShowsSectionsAndHostSettingsShowTheirRefusal) {
  live(kCaps);
  ASSERT_FALSE(dc(0, "diag").is_null());
  bridge_->dc_msg(
      0, R"J({"t":"diag_report","data":{"v":1,"ts":1733300000,"uptime_s":93784,"battery":null,"errors":[],"smart":[],
    "os":{"arch":"x86_64","family":"linux","host":"biuro-anna","kernel":"6.1.0-28-amd64","name":"Debian GNU/Linux","version":"12"},
    "cpu":{"brand":"AMD Ryzen 5 5600G","cores":6,"freq_mhz":3900,"threads":12,"usage_pct":7.3},
    "memory":{"total":16467927040,"used":5368709120,"swap_total":2147483648,"swap_used":0},
    "disks":[{"name":"/dev/nvme0n1p2","mount":"/","fs":"ext4","total":502000000000,"free":201000000000,"kind":"ssd","removable":false,"system":true},
             {"name":"/dev/sdb1","mount":"/media/pendrive","fs":"vfat","total":32000000000,"free":30000000000,"kind":"unknown","removable":true,"system":false}],
    "temps":[{"label":"k10temp Tctl","c":48.5}],
    "hw":{"make":"ACME","model":"Desk 300","board":{"make":"ACME","model":"B550"},"bios":{"make":"AMI","version":"1.2","date":"03/14/2023"},
          "os":{"name":"Debian GNU/Linux 12 (bookworm)"},"drives":[{"model":"Samsung SSD 980","size":500107862016,"media":"SSD","bus":"nvme"}]},
    "openh264":{"state":"ready"}}})J");
  bridge_->dc_msg(0, R"({"t":"host_settings","values":{"name":"Biuro Anny","keep_awake":false,"record_auto":true,
    "mask_passwords":true,"allow_own_device_files":false},"changed":[]})");
  click("[data-role=tools]");
  click("[data-tab=overview]");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=overview] section').length === 6"));
  EXPECT_EQ(js(kLabel, "[...document.querySelectorAll('[data-role=overview] h3')].map((e) => e.textContent).join('|')"),
            "System|Procesor|Pamięć|Dyski|Temperatury|Sprzęt");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('[data-section=disks] tbody tr').length"), "2");
  snapshot(kLabel, "viewer-tools-overview");
  // The host's logs go for analysis only when the page judges the connection poor, never from a button.
  EXPECT_EQ(js(kLabel, "!!document.querySelector('[data-role=diag-upload]')"), "false");
  EXPECT_TRUE(dc(0, "diag_upload").is_null());

  // Host settings: only the changed value goes out; a weakening is refused with its reason in words.
  click("[data-tab=host]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-setting=record_auto]')"));
  click("[data-setting=record_auto]");
  click("[data-role=host-settings] button[type=submit]");
  EXPECT_EQ(json::write(dc(0, "host_settings")), R"({"set":{"record_auto":false},"t":"host_settings"})");
  bridge_->dc_msg(0, R"({"t":"error","code":"local_only","msg":"record_auto"})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=settings-error]')"));
  EXPECT_EQ(text(kLabel, "[data-role=settings-error]"),
            "„Nagrywaj sesje automatycznie” osłabia ochronę komputera i można to zmienić tylko przy komputerze.");
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-setting=record_auto]').checked"), "true")
      << "the control goes back";
  click("[data-role=trust]");
  EXPECT_FALSE(dc(0, "trust_request").is_null());
  bridge_->dc_msg(0, R"({"t":"trust_result","ok":false,"reason":"not_attended"})");
  // The state shows "asking" from the click on; the refusal replaces it when the answer has arrived.
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=trust-state]')?.getAttribute('role') === 'alert'"));
  EXPECT_EQ(text(kLabel, "[data-role=trust-state]"), "Nikogo nie ma przy zdalnym komputerze, by na to pozwolić.");
  bridge_->dc_msg(
      0,
      R"({"t":"journal","session":"s","entries":[{"t":1733300000000,"k":"module","id":100000,"module":"processes"}]})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=journal] li').length === 1"));
  EXPECT_EQ(text(kLabel, "[data-role=journal] .text"), "Technik uruchomił: Procesy.");
  EXPECT_EQ(text(kLabel, "[data-role=journal] .kind"), "Narzędzie");
  snapshot(kLabel, "viewer-tools-host");

  // Escape closes the panel.
  focus_window(kLabel);
  js(kLabel, "(document.querySelector('[data-role=trust]').focus(), 0)");
  press(kEsc);
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=tools-panel]')"));
}

}  // namespace
}  // namespace pontra::test
