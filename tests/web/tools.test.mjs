import { test } from "node:test";
import assert from "node:assert/strict";
import { MODULE_ID_BASE, OVERVIEW_WAIT_MS, RESULT_ROWS_MAX, applyModuleMsg, duplicateRows, moduleEntries, moduleLabel,
  newRequest, quarantineRows, readModuleMsg, resultTable, viewRows } from "../../web/assets/viewer/tools/modules.js";
import { feedLines, overviewSections, readTrustResult, settingsPatch } from "../../web/assets/viewer/tools/host.js";
import { toolsController } from "../../web/assets/viewer/tools/controller.js";
import { diagnosisRows, planText, symptomArgs } from "../../web/assets/viewer/tools/symptom.js";
import { translator } from "../../web/assets/lib/i18n.js";

const t = translator("en");

// The controller over a recorded control channel and a manual timer.
function tools() {
  const sent = [];
  const timers = [];
  const c = toolsController({
    sendControl: (m) => sent.push(m),
    changed: () => {},
    setTimer: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimer: (i) => {
      if (timers[i]) timers[i].fn = () => {};
    },
  });
  return { c, sent, timers, last: (tag) => sent.filter((m) => m.t === tag).at(-1) };
}
const caps = (features, modules) => ({ t: "caps", features, modules });

test("the host's module answers are read by the page's rules", () => {
  const cases = [
    [{ t: "module_progress", id: 3, pct: 140, note: "x".repeat(80) }, { t: "module_progress", id: 3, pct: 100, note: "x".repeat(64) }],
    [{ t: "module_progress", id: 3, pct: "half" }, { t: "module_progress", id: 3, pct: 0, note: "" }],
    [{ t: "module_progress", id: "3", pct: 5 }, null],
    [{ t: "module_error", id: 4 }, { t: "module_error", id: 4, code: "error" }],
    [{ t: "module_result", id: 5, report: { items: [] } }, null],
    [{ t: "module_result", id: 5, report: ["processes"] }, null],
  ];
  for (const [input, want] of cases) assert.deepEqual(readModuleMsg(input), want, JSON.stringify(input));
  const r = readModuleMsg({ t: "module_result", id: 5, report: { module: "events", verdict: "great" } });
  assert.equal(r.report.verdict, "ok");
  assert.equal(r.report.schema, 1);
});

test("a request goes from waiting through progress to its end, and a late answer changes nothing", () => {
  let req = newRequest(7, "processes", {});
  const step = (m) => (req = applyModuleMsg(req, readModuleMsg({ id: 7, ...m })));
  step({ t: "module_progress", pct: 0, note: "awaiting_host" });
  assert.equal(req.phase, "waiting");
  step({ t: "module_progress", pct: 40, note: "reading" });
  assert.deepEqual([req.phase, req.pct], ["running", 40]);
  step({ t: "module_result", report: { module: "processes", items: [] } });
  assert.equal(req.phase, "done");
  step({ t: "module_error", code: "cancelled" });
  assert.equal(req.phase, "done");
  for (const [code, phase] of [["denied", "refused"], ["unsupported", "refused"], ["cancelled", "cancelled"], ["read_failed", "failed"],
    ["bash: not found", "failed"]]) {
    assert.equal(applyModuleMsg(newRequest(1, "m", {}), { t: "module_error", id: 1, code }).phase, phase, code);
  }
});

const proc = (pid, name, cpu, mem, extra = {}) => ({ pid, ppid: 1, name, cpu, mem, path: `/usr/bin/${name}`, started: 0, protected: false, ...extra });

test("processes show busiest first, filter by name and offer ending only unprotected ones", () => {
  const report = { module: "processes", can: ["kill"], items: [proc(10, "bash", 0.5, 10), proc(11, "Firefox", 30, 5),
    proc(12, "init", null, 99, { protected: true }), proc(13, "firefox-bin", 30, 7)] };
  const table = resultTable("processes", report);
  const names = (v) => v.rows.map((r) => r.item.name);
  assert.deepEqual(names(viewRows(table)), ["Firefox", "firefox-bin", "bash", "init"], "equal CPU keeps the host's order; no CPU last");
  assert.deepEqual(names(viewRows(table, { filter: " FIREFOX " })), ["Firefox", "firefox-bin"]);
  assert.deepEqual(names(viewRows(table, { sort: { key: "mem", dir: "asc" } })), ["Firefox", "firefox-bin", "bash", "init"]);
  const kill = table.rows.find((r) => r.item.pid === 11).actions;
  assert.deepEqual(kill, [{ action: "kill", args: { action: "kill", pid: 11, name: "Firefox" }, what: "Firefox" }]);
  assert.deepEqual(table.rows.find((r) => r.item.pid === 12).actions, []);
  assert.deepEqual(resultTable("processes", { ...report, can: [] }).rows[0].actions, [], "no kill unless the host offers it");
});

test("a result larger than the page's limit shows what fits and says it was cut", () => {
  const items = Array.from({ length: RESULT_ROWS_MAX + 20 }, (_, i) => ({ name: `svc${i}`, display: `Service ${i}`, state: "running" }));
  const table = resultTable("services", { module: "services", items, count: 900, truncated: true });
  const view = viewRows(table);
  assert.equal(view.rows.length, RESULT_ROWS_MAX);
  assert.equal(view.matched, RESULT_ROWS_MAX + 20);
  assert.equal(view.cut, true);
  assert.equal(table.hostCut, true);
  assert.equal(table.count, 900);
  assert.deepEqual(table.rows[0].actions, [], "service actions are not offered");
});

test("an unknown module is named by its id and gets columns from its items", () => {
  assert.equal(moduleLabel(t, "processes"), "Processes");
  assert.equal(moduleLabel(t, "warp_drive"), "warp_drive");
  assert.equal(moduleLabel(t, "constructor"), "constructor");
  assert.deepEqual(moduleEntries(["processes", "", "tool:x", "warp_drive", "processes", 5]), ["processes", "warp_drive"]);
  const table = resultTable("warp_drive", { module: "warp_drive", items: [{ coil: "A", power: 3, nested: {}, ok: true }] });
  assert.deepEqual(table.columns.map((c) => [c.key, c.kind]), [["coil", "text"], ["power", "num"], ["ok", "bool"]]);
});

test("the file check's findings, duplicate copies and quarantine give their actions under the scanned folder", () => {
  const report = {
    module: "travok", path: "/home/u/Photos", items: [{ kind: "jpeg", size: 10, problem: "truncated", path: "a.jpg" }, { kind: "pdf", size: 4, problem: "no_header" }],
    duplicates: { list: [{ size: 5, count: 3, files: ["x.png", "y.png", "z.png"] }, { size: 5, count: 2 }] },
    quarantine: { items: [{ path: "old.pdf", reason: "damaged" }] },
  };
  const rows = resultTable("travok", report).rows;
  assert.deepEqual(rows[0].actions[0].args, { action: "quarantine", path: "/home/u/Photos", files: [{ path: "a.jpg" }] });
  assert.deepEqual(rows[1].actions, [], "a finding without a name cannot be moved");
  const dups = duplicateRows(report);
  assert.deepEqual(dups[0].actions[0].args.files, [{ path: "y.png" }, { path: "z.png" }], "the first copy stays");
  assert.deepEqual(dups[1].actions, []);
  assert.deepEqual(quarantineRows(report)[0].actions[0].args, { action: "restore", path: "/home/u/Photos", files: [{ path: "old.pdf" }] });
});

test("the symptom choice becomes the check's arguments; without a symptom nothing is sent", () => {
  const cases = [
    [{ symptom: null, description: "x", days: "7" }, null],
    [{ symptom: "Slow" }, null],
    [{ symptom: "warp" }, null],
    [{ symptom: "slow", description: "  Wolno od rana \n", days: "7" }, { symptom: "slow", description: "Wolno od rana", days: 7 }],
    [{ symptom: "internet", description: "", days: "" }, { symptom: "internet", description: "", days: 30 }],
    [{ symptom: "heat", days: "0" }, { symptom: "heat", description: "", days: 1 }],
    [{ symptom: "other", days: "500" }, { symptom: "other", description: "", days: 90 }],
    [{ symptom: "boot", days: "7.5" }, { symptom: "boot", description: "", days: 30 }],
    [{ symptom: "sound", days: "-5" }, { symptom: "sound", description: "", days: 30 }],
    [{ symptom: "freeze", description: "ż".repeat(600), days: 14 }, { symptom: "freeze", description: "ż".repeat(500), days: 14 }],
  ];
  for (const [form, want] of cases) assert.deepEqual(symptomArgs(form), want, JSON.stringify(form).slice(0, 80));

  const { c, sent, last } = tools();
  c.caps(caps(["modules"], ["fenwax"]));
  c.run("fenwax");
  assert.equal(sent.filter((m) => m.t === "module_run").length, 0, "no run before a symptom is chosen");
  c.chooseSymptom("storage");
  c.setForm({ description: "Brak miejsca", days: "3" });
  c.run("fenwax");
  assert.deepEqual(last("module_run"), { t: "module_run", id: MODULE_ID_BASE, module: "fenwax",
    args: { symptom: "storage", description: "Brak miejsca", days: 3 } });
});

// A "slow" run whose load check found everything it can find, as the host reports it.
const DIAGNOSIS = {
  module: "fenwax", verdict: "warning", symptom: "slow", description: "Wszystko się tnie", days: 14,
  causes: [{ confidence: "high", id: "too_little_ram" }, { confidence: "medium", id: "cpu_hog" }],
  checks: [{ detail: "", id: "disk", status: "unsupported" }, { detail: "CPU 91%, RAM 15.2 GB / 16.0 GB", id: "load", status: "warning" },
    { detail: "", id: "space", status: "unknown" }],
  findings: [
    { check: "load", id: "cpu_busy", severity: "warning", vars: { name: "firefox", pct: 91.0 } },
    { check: "load", id: "memory_full", severity: "warning", vars: { name: "", total: "16.0 GB", used: "15.2 GB" } },
    { check: "load", id: "swap_heavy", severity: "warning", vars: { used: "4.1 GB" } },
    { check: "load", id: "uptime_long", severity: "info", vars: { days: 21 } },
  ],
  next: ["space", "quellin", "fenwax"],
  unchecked: ["space"],
};

test("a diagnosis becomes rows of words: verdict, causes, checks, findings, next steps and what was not checked", () => {
  const d = diagnosisRows(t, DIAGNOSIS);
  assert.deepEqual(d.verdict, { level: "warning", text: "Something needs attention." });
  assert.equal(d.symptom, "It is slow");
  assert.equal(d.days, "Looking back 14 days.");
  assert.deepEqual(d.causes.map((x) => [x.text, x.confidence]),
    [["Too little memory for what runs", "very likely"], ["A program keeps the processor busy", "likely"]]);
  assert.deepEqual(d.checks.map((x) => [x.name, x.status, x.detail]), [
    ["Disk health", "Not available on the remote computer", ""],
    ["Processor and memory load", "Needs attention", "CPU 91%, RAM 15.2 GB / 16.0 GB"],
    ["Free disk space", "Did not run", ""],
  ]);
  assert.deepEqual(d.findings.map((x) => `${x.severity}: ${x.text}`), [
    "Warning: The processor is 91 % busy, most of all with firefox.",
    "Warning: Memory is almost full: 15.2 GB of 16.0 GB in use.",
    "Warning: The computer keeps 4.1 GB of memory on the disk, which slows it down.",
    "Note: The computer has run for 21 days without a restart.",
  ]);
  assert.deepEqual(d.next, ["Disk space", "Drivers", "Symptom check"]);
  assert.deepEqual(d.unchecked, ["Free disk space"]);

  const pl = diagnosisRows(translator("pl"), DIAGNOSIS);
  assert.equal(pl.verdict.text, "Coś wymaga uwagi.");
  assert.equal(pl.days, "Okres: ostatnich 14 dni.");
  assert.equal(pl.findings[3].text, "Komputer działa od 21 dni bez ponownego uruchomienia.");

  // An incomplete run states it without a likelihood.
  const none = diagnosisRows(t, { verdict: "unknown", causes: [{ confidence: "low", id: "incomplete" }] });
  assert.deepEqual(none.causes.map((x) => [x.text, x.confidence]), [["The check was not complete, so no cause can be named.", ""]]);
  assert.equal(none.verdict.text, "Too little could be checked to judge.");
});

test("a code the window has no words for is named as such, never shown as it came", () => {
  const unnamed = "The check gave a result this window cannot name.";
  const d = diagnosisRows(t, { ...DIAGNOSIS, verdict: "meltdown", symptom: "spooky",
    causes: [{ confidence: "certain", id: "gremlins" }],
    checks: [{ id: "fan_rpm", status: "ok", detail: "" }, { id: "load", status: "great", detail: "" }],
    findings: [{ check: "load", id: "fan_stuck", severity: "critical", vars: {} },
      { check: "load", id: "cpu_busy", severity: "loud", vars: { pct: "lots" } }],
    next: ["rm_rf", 7], unchecked: ["fan_rpm"] });
  assert.equal(d.verdict.text, "Too little could be checked to judge.");
  assert.equal(d.symptom, unnamed);
  assert.deepEqual(d.causes.map((x) => [x.text, x.confidence]), [[unnamed, "possible"]]);
  assert.deepEqual(d.checks.map((x) => [x.name, x.status]), [[unnamed, "Fine"], ["Processor and memory load", unnamed]]);
  assert.deepEqual(d.findings.map((x) => `${x.severity}: ${x.text}`), [`Serious: ${unnamed}`, `Note: ${unnamed}`]);
  assert.deepEqual(d.next, [unnamed]);
  assert.deepEqual(d.unchecked, [unnamed]);
  assert.equal(diagnosisRows(translator("pl"), { causes: [{ id: "gremlins" }] }).causes[0].text,
    "Sprawdzanie dało wynik, którego to okno nie potrafi nazwać.");

  // The progress notes of a run name the check in words.
  const notes = [
    ["plan:disk,load,space|1", "Check 2 of 3: Processor and memory load…"],
    ["plan:disk,audio|2", "Putting the diagnosis together…"],
    ["plan:disk,fan_rpm|1", `Check 2 of 2: ${unnamed}…`],
    ["plan:disk|5", null],
    ["reading", null],
  ];
  for (const [note, want] of notes) assert.equal(planText(t, note), want, note);
});

test("the controller numbers its runs, cancels, confirms actions and reads the list again after one", () => {
  const { c, sent, last } = tools();
  c.caps(caps(["modules", "diag"], ["processes", "travok"]));
  c.run("processes");
  assert.deepEqual(last("module_run"), { t: "module_run", id: MODULE_ID_BASE, module: "processes", args: {} });
  c.run("processes");
  assert.equal(sent.filter((m) => m.t === "module_run").length, 1, "no second run while one is open");
  c.control({ t: "module_progress", id: MODULE_ID_BASE, pct: 0, note: "awaiting_host" });
  c.cancel("processes");
  assert.deepEqual(last("module_cancel"), { t: "module_cancel", id: MODULE_ID_BASE });
  c.control({ t: "module_error", id: MODULE_ID_BASE, code: "cancelled" });
  c.cancel("processes");
  assert.equal(sent.filter((m) => m.t === "module_cancel").length, 1, "nothing to cancel once it ended");

  c.run("processes");
  const id = last("module_run").id;
  c.control({ t: "module_result", id, report: { module: "processes", can: ["kill"], items: [proc(42, "sleep", 1, 1)] } });
  const kill = resultTable("processes", c.state.runs.processes.report).rows[0].actions[0];
  c.ask("processes", kill);
  assert.equal(last("module_run").id, id, "nothing is sent before the confirmation");
  c.confirm(false);
  assert.equal(c.state.confirm, null);
  c.ask("processes", kill);
  c.confirm(true);
  const action = last("module_run");
  assert.deepEqual(action.args, { action: "kill", pid: 42, name: "sleep" });
  c.control({ t: "module_result", id: action.id, report: { module: "processes", verdict: "ok", action: "kill", done: true } });
  assert.deepEqual(last("module_run").args, {}, "the list is read again");
  assert.equal(c.state.actions.processes.phase, "done");

  c.setForm({ path: "  ", duplicates: true });
  c.run("travok");
  assert.deepEqual(last("module_run").args, { path: "~", mode: "quick", names: true, duplicates: true });
});

test("the overview is asked for at caps, waits 60 s, and settings, trust and journal follow the host", () => {
  const { c, sent, timers, last } = tools();
  c.caps(caps(["journal", "diag", "host_settings", "trust_request", "diag_upload"], []));
  assert.deepEqual(sent.map((m) => m.t), ["host_settings_get", "journal_watch", "diag"]);
  assert.equal(timers[0].ms, OVERVIEW_WAIT_MS);
  timers[0].fn();
  assert.equal(c.state.overview.phase, "none");
  c.overview();
  c.control({ t: "diag_report", data: { os: { name: "Debian" } } });
  timers[1].fn();
  assert.equal(c.state.overview.phase, "done", "a report that came stops the wait");
  // The host's logs go for analysis once the session is judged poor, once.
  const frozen = (freezes) => ({ t: "vstats", dec_fps: 30, drop_s: 0, freezes });
  for (let i = 0; i < 40; i++) c.quality(frozen(i));
  assert.deepEqual(sent.filter((m) => m.t === "diag_upload"), [{ t: "diag_upload", reason: "freezes: 19 in 20 s" }]);
  assert.equal(c.state.uploaded, "freezes: 19 in 20 s");

  c.control({ t: "host_settings", values: { name: "Biuro", keep_awake: false, record_auto: true, extra: 1 }, changed: [] });
  c.editSetting("name", " Biuro ");
  c.editSetting("keep_awake", true);
  c.saveSettings();
  assert.deepEqual(last("host_settings"), { t: "host_settings", set: { keep_awake: true } });
  assert.equal(c.control({ t: "error", code: "local_only", msg: "record_auto" }), true);
  assert.deepEqual(c.state.settings.error, { code: "local_only", key: "record_auto" });
  assert.equal(c.control({ t: "error", code: "other" }), false, "other errors are not the panel's");

  c.trust();
  c.trust();
  assert.equal(sent.filter((m) => m.t === "trust_request").length, 1);
  c.control({ t: "trust_result", ok: false, reason: "weird" });
  assert.deepEqual(c.state.trust, { phase: "refused", reason: "other" });
  c.control({ t: "journal", session: "s", entries: [{ t: 1700000000000, k: "module", id: 3, module: "processes" }, { k: 5 }] });
  assert.deepEqual(c.state.journal, [{ at: 1700000000000, kind: "module", entry: { t: 1700000000000, k: "module", id: 3, module: "processes" } }]);
});

test("settings send only valid changes", () => {
  const values = { name: "Biuro", keep_awake: false };
  const cases = [
    [{ name: "Biuro" }, null],
    [{ name: "   " }, { error: "name" }],
    [{ name: "a".repeat(65) }, { error: "name" }],
    [{ name: "a\tb" }, { error: "name" }],
    [{ name: "ż".repeat(64) }, { set: { name: "ż".repeat(64) } }],
    [{ keep_awake: true, mask_passwords: false }, { set: { keep_awake: true, mask_passwords: false } }],
  ];
  for (const [form, want] of cases) assert.deepEqual(settingsPatch(values, form), want, JSON.stringify(form));
  assert.deepEqual(readTrustResult({ ok: true, reason: "x" }), { ok: true, reason: null });
  assert.equal(readTrustResult({ ok: "yes" }), null);
});

test("the overview becomes sections, leaving out what the host did not know", () => {
  const sections = overviewSections({
    os: { name: "Debian GNU/Linux", version: "12", kernel: "6.1.0", arch: "x86_64", host: null }, uptime_s: 3600,
    cpu: { brand: " Ryzen ", cores: null, threads: 8, freq_mhz: 3600, usage_pct: 12.5 },
    memory: { total: 8e9, used: 4e9, swap_total: 0, swap_used: 0 },
    disks: [{ name: "/dev/sda1", mount: "/", fs: "ext4", total: 1e11, free: 5e10, kind: "ssd", removable: false, system: true }],
    temps: [], hw: { make: "ACME", model: null, board: { make: null, model: null }, bios: {}, drives: [{ model: "X", media: "HDD", bus: "sata" }] },
  });
  assert.deepEqual(sections.map((s) => s.key), ["os", "cpu", "memory", "disks", "hw"]);
  assert.deepEqual(sections[0].rows.map((r) => r[0]), ["name", "kernel", "arch", "uptime"]);
  assert.deepEqual(sections[1].rows.find((r) => r[0] === "brand"), ["brand", "Ryzen", "text"]);
  assert.deepEqual(sections[4].rows, [["make", "ACME", "text"], ["drive", "X · HDD · sata", "text"]]);
  assert.deepEqual(overviewSections(null), []);
  assert.equal(feedLines(Array.from({ length: 10 }, (_, i) => ({ k: `e${i}` })), 3).map((l) => l.kind).join(), "e7,e8,e9");
});

test("finished results go into the report: a step and a table per module, each action, the client's computer", () => {
  const { c, last } = tools();
  c.caps(caps(["diag", "modules"], ["processes"]));
  c.control({ t: "diag_report", data: { os: { name: "Debian GNU/Linux", version: "12", host: "biuro" }, cpu: { threads: 4 } } });
  c.run("processes");
  const id = last("module_run").id;
  c.control({ t: "module_result", id, report: { module: "processes", can: ["kill"], count: 2, items: [proc(7, "sleep", 2, 1), proc(8, "bash", 5, 1)] } });
  c.ask("processes", resultTable("processes", c.state.runs.processes.report).rows[0].actions[0]);
  c.confirm(true);
  c.control({ t: "module_error", id: last("module_run").id, code: "denied" });
  c.run("processes");
  c.lost();
  const parts = c.reportParts(t);
  assert.deepEqual(parts.client, { computer: "biuro", os: "Debian GNU/Linux 12" });
  assert.deepEqual(parts.diagnostics, [
    { area: "Processes", result: "Listed: 2", verdict: "ok", next: "" },
    { area: "Processes: End process sleep", result: "Not run: the person at the computer refused.", verdict: "warning", next: "" },
  ], "the finished list stays though a new run was open when the connection ended");
  const table = parts.sections.find((x) => x.title === "Processes");
  assert.deepEqual(table.head, ["Name", "PID", "CPU", "Memory", "Path"]);
  assert.deepEqual(table.rows.map((r) => r[0]), ["bash", "sleep"], "busiest first");
  assert.ok(parts.sections.some((x) => x.title === "System overview" && x.rows.some((r) => r[1] === "Debian GNU/Linux 12")));
});

test("a finished symptom check goes into the report as one step in words, with the modules worth running next", () => {
  const { c, last } = tools();
  c.caps(caps(["modules"], ["fenwax"]));
  c.chooseSymptom("slow");
  c.run("fenwax");
  c.control({ t: "module_result", id: last("module_run").id, report: DIAGNOSIS });
  const parts = c.reportParts(t);
  assert.deepEqual(parts.diagnostics, [{ area: "Symptom check: It is slow",
    result: "Something needs attention. Too little memory for what runs (very likely); A program keeps the processor busy (likely)",
    verdict: "warning", next: "Disk space, Drivers, Symptom check" }]);
  assert.deepEqual(parts.sections, [], "a diagnosis has no table of rows");
});

test("the report counts the banking pages the journal says were hidden, each entry once", () => {
  const { c } = tools();
  c.caps(caps(["journal"], []));
  const hidden = (t) => ({ t, k: "finance", site: "bank.example" });
  c.control({ t: "journal", session: "s", entries: [hidden(1), { t: 2, k: "finance_end", site: "bank.example" }, hidden(3)] });
  // A watch started again sends what was sent before.
  c.control({ t: "journal", session: "s", entries: [hidden(1), hidden(3), hidden(4)] });
  assert.equal(c.reportParts(t).financeEvents, 3);
  c.control({ t: "journal", session: "s", entries: Array.from({ length: 600 }, (_, i) => hidden(10 + i)) });
  assert.equal(c.reportParts(t).financeEvents, 603, "the feed's limit does not cut the count");
});

test("the quality monitor judges a session poor from twenty reports, once", async () => {
  const { POOR_WINDOW, qualityMonitor } = await import("../../web/assets/viewer/stats.js");
  const report = (i, over) => ({ t: "vstats", dec_fps: 30, drop_s: 0, lost: 0, freezes: 0, ...over(i) });
  const cases = [
    ["smooth", () => ({}), null],
    ["two freezes", (i) => ({ freezes: i >= 18 ? 2 : 0 }), null],
    ["three freezes", (i) => ({ freezes: i >= 10 ? 3 : 0 }), "freezes: 3 in 20 s"],
    ["drops below five", () => ({ drop_s: 4.9 }), null],
    ["drops", () => ({ drop_s: 6 }), "dropped frames: 6/s"],
    ["losses", (i) => ({ lost: i * 20 }), "lost packets: 380 in 20 s"],
    ["counters that went back", (i) => ({ lost: 1000 - i * 40 }), null],
  ];
  for (const [name, over, want] of cases) {
    const m = qualityMonitor();
    const answers = Array.from({ length: POOR_WINDOW * 2 }, (_, i) => m.feed(report(i, over))).filter(Boolean);
    assert.deepEqual(answers, want ? [want] : [], name);
  }
  const m = qualityMonitor();
  for (let i = 0; i < POOR_WINDOW - 1; i++) assert.equal(m.feed(report(i, () => ({ drop_s: 50 }))), null, "too early to judge");
  assert.equal(m.feed(null), null);
});
