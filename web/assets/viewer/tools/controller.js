// The Tools panel's state and its messages to the host: module runs and their cancels, the row actions, the
// system overview, host settings, the request for permanent access and the journal feed. No DOM; the page gives
// the sender, a change callback and its timers.
import { MODULE_ID_BASE, OVERVIEW_WAIT_MS, applyModuleMsg, canCancel, listingArgs, moduleEntries, moduleLabel,
  newRequest, readModuleMsg, reportEntry, resultTable } from "./modules.js";
import { qualityMonitor } from "../stats.js";
import { SYMPTOM_MODULE, diagnosisStep, symptomArgs } from "./symptom.js";
import { FEED_MAX, SETTINGS_ERRORS, feedLines, overviewSections, overviewWords, readHostSettings, readTrustResult,
  settingsPatch } from "./host.js";

export function initialTools() {
  return {
    open: false,
    tab: "diag",
    features: [],
    modules: [],
    selected: null,
    runs: {},
    // Each module's last finished listing: shown while it runs again, and what the service report keeps.
    results: {},
    actions: {},
    sort: {},
    filter: {},
    // The file check's folder and options, and the symptom check's choice, its description and days.
    form: { path: "~", deep: false, duplicates: false, symptom: null, description: "", days: "30" },
    confirm: null,
    overview: { phase: "idle", data: null },
    uploaded: false,
    settings: null,
    // The settings as typed and not yet saved; a rebuilt panel shows them again.
    settingsForm: {},
    trust: { phase: "idle", reason: null },
    journal: [],
  };
}

const JOURNAL_KEPT_MAX = 5000;

export function toolsController({ sendControl, changed, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let s = initialTools();
  let nextId = MODULE_ID_BASE;
  let overviewTimer = null;
  // Request id → [module, "run" | "action"], so that every answer finds its slot.
  const owners = new Map();
  const monitor = qualityMonitor();
  // The banking pages hidden in this session, each journal entry once (a watch started again sends them again);
  // the feed keeps only its newest lines, the report counts them all.
  const financeSeen = new Set();
  // The host's journal entries as sent, each once, for the report's timeline and facts.
  const journalSeen = new Set();
  const journalKept = [];
  const noteFinance = (entries) => {
    for (const e of Array.isArray(entries) ? entries : []) {
      if (e && e.k === "finance") financeSeen.add(JSON.stringify(e));
      const key = e && typeof e === "object" ? JSON.stringify(e) : null;
      if (key && !journalSeen.has(key) && journalKept.length < JOURNAL_KEPT_MAX) {
        journalSeen.add(key);
        journalKept.push(e);
      }
    }
  };
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const has = (f) => s.features.includes(f);
  // A run's arguments from the form; null when the form does not name a run yet (no symptom chosen).
  const runArgs = (module) => (module === SYMPTOM_MODULE ? symptomArgs(s.form) : listingArgs(module, s.form));

  function start(module, args, slot, label = null) {
    const id = nextId++;
    owners.set(id, [module, slot]);
    const req = newRequest(id, module, args, label);
    set({ [slot === "run" ? "runs" : "actions"]: { ...s[slot === "run" ? "runs" : "actions"], [module]: req } });
    sendControl({ t: "module_run", id, module, args });
    return id;
  }

  function askOverview() {
    if (!has("diag")) return;
    clearTimer(overviewTimer);
    sendControl({ t: "diag" });
    set({ overview: { ...s.overview, phase: "waiting" } });
    overviewTimer = setTimer(() => {
      if (s.overview.phase === "waiting") set({ overview: { ...s.overview, phase: "none" } });
    }, OVERVIEW_WAIT_MS);
  }

  function onModuleMsg(raw) {
    const msg = readModuleMsg(raw);
    const owner = msg && owners.get(msg.id);
    if (!owner) return;
    const [module, slot] = owner;
    const key = slot === "run" ? "runs" : "actions";
    const before = s[key][module];
    const after = applyModuleMsg(before, msg);
    if (after === before) return;
    if (!canCancel(after)) owners.delete(msg.id);
    const results = slot === "run" && after.phase === "done" ? { ...s.results, [module]: after } : s.results;
    set({ [key]: { ...s[key], [module]: after }, results });
    // A process ended or a device changed: the list is read again (the host does not ask twice for a listing).
    if (slot === "action" && after.phase === "done" && module !== "travok") start(module, listingArgs(module, s.form), "run");
  }

  return {
    get state() {
      return s;
    },
    // The host's "caps": the modules it offers and the features that open the other tabs.
    caps(msg) {
      const first = !s.features.length;
      set({ features: msg.features, modules: moduleEntries(msg.modules) });
      if (!first) return;
      if (has("host_settings")) sendControl({ t: "host_settings_get" });
      if (has("journal")) sendControl({ t: "journal_watch", on: true });
      askOverview();
    },
    // A control text of this panel's kinds, already parsed; true when it was one.
    control(m) {
      switch (m.t) {
        case "module_progress":
        case "module_result":
        case "module_error":
          onModuleMsg(m);
          return true;
        case "diag_report":
          if (m.data === null || typeof m.data !== "object" || Array.isArray(m.data)) return true;
          clearTimer(overviewTimer);
          set({ overview: { phase: "done", data: m.data } });
          return true;
        case "host_settings": {
          const read = readHostSettings(m);
          if (read) set({ settings: { ...read, error: null, busy: false }, settingsForm: {} });
          return true;
        }
        case "trust_result": {
          const r = readTrustResult(m);
          if (r) set({ trust: { phase: r.ok ? "ok" : "refused", reason: r.reason } });
          return true;
        }
        case "journal":
          noteFinance(m.entries);
          set({ journal: [...s.journal, ...feedLines(m.entries)].slice(-FEED_MAX) });
          return true;
        case "error":
          if (!SETTINGS_ERRORS.includes(m.code)) return false;
          // A refused change puts the controls back to the host's values.
          set({ settings: { ...(s.settings || { values: {}, changed: [] }), busy: false,
            error: { code: m.code, key: typeof m.msg === "string" ? m.msg.slice(0, 64) : "" } }, settingsForm: {} });
          return true;
        default:
          return false;
      }
    },
    toggle(open = !s.open) {
      set({ open, confirm: open ? s.confirm : null });
    },
    tab(tab) {
      set({ tab });
    },
    select(module) {
      set({ selected: module });
    },
    run(module) {
      const cur = s.runs[module];
      if (cur && canCancel(cur)) return;
      const args = runArgs(module);
      if (args) start(module, args, "run");
    },
    cancel(module, slot = "run") {
      const req = s[slot === "run" ? "runs" : "actions"][module];
      if (req && canCancel(req)) sendControl({ t: "module_cancel", id: req.id });
    },
    setForm(patch) {
      s = { ...s, form: { ...s.form, ...patch } };
    },
    // The symptom's choice changes what the panel offers (its run), so the panel is built again.
    chooseSymptom(word) {
      set({ form: { ...s.form, symptom: word } });
    },
    setFilter(module, text) {
      s = { ...s, filter: { ...s.filter, [module]: text } };
    },
    setSort(module, sort) {
      set({ sort: { ...s.sort, [module]: sort } });
    },
    // A row action waits for the technician's confirmation before anything is sent.
    ask(module, action) {
      set({ confirm: { module, ...action } });
    },
    confirm(yes) {
      const c = s.confirm;
      if (!c) return;
      set({ confirm: null });
      if (!yes) return;
      const cur = s.actions[c.module];
      if (cur && canCancel(cur)) return;
      start(c.module, c.args, "action", { action: c.action, what: c.what });
    },
    overview: askOverview,
    // A "vstats" report: once the quality monitor judges the session poor, the host's logs go to the service
    // for analysis, once per session.
    quality(msg) {
      const reason = monitor.feed(msg);
      if (!reason || s.uploaded || !has("diag_upload")) return;
      sendControl({ t: "diag_upload", reason });
      set({ uploaded: reason });
    },
    editSetting(key, value) {
      s = { ...s, settingsForm: { ...s.settingsForm, [key]: value } };
    },
    saveSettings() {
      const values = (s.settings && s.settings.values) || {};
      const patch = settingsPatch(values, s.settingsForm);
      if (!patch) return;
      if (patch.error) {
        set({ settings: { ...(s.settings || { values, changed: [] }), error: { code: "bad_setting", key: patch.error } } });
        return;
      }
      set({ settings: { ...(s.settings || { values, changed: [] }), error: null, busy: true } });
      sendControl({ t: "host_settings", set: patch.set });
    },
    trust() {
      if (s.trust.phase === "asking" || !has("trust_request")) return;
      set({ trust: { phase: "asking", reason: null } });
      sendControl({ t: "trust_request" });
    },
    // The finished results for the service report: a diagnostic step and a table per module result, a step per
    // action, and the overview's facts about the client's computer.
    reportParts(t) {
      const diagnostics = [];
      const sections = [];
      for (const req of Object.values(s.results)) {
        if (req.module === SYMPTOM_MODULE && req.report) {
          diagnostics.push(diagnosisStep(t, req.report));
          continue;
        }
        if (!req.report || !Array.isArray(req.report.items)) continue;
        const entry = reportEntry(t, resultTable(req.module, req.report), req.report);
        diagnostics.push({ area: entry.name, result: t("viewer.tools.rep.rows", { count: entry.count }), verdict: entry.verdict, next: "" });
        if (entry.rows.length) sections.push({ title: entry.name, head: entry.columns, rows: entry.rows, widths: entry.widths });
      }
      for (const req of Object.values(s.actions)) {
        if (!req.label || canCancel(req)) continue;
        const state = req.phase === "done" ? t("viewer.tools.done") : req.code ? `${t("viewer.tools.refused")} ${t.has(`viewer.tools.err.${req.code}`) ? t(`viewer.tools.err.${req.code}`) : req.code}` : t("viewer.tools.cancelled");
        diagnostics.push({ area: `${moduleLabel(t, req.module)}: ${t(`viewer.tools.act.${req.label.action}`)} ${req.label.what}`,
          result: state, verdict: req.phase === "done" ? "ok" : "warning", next: "" });
      }
      const data = s.overview.data;
      const os = data && data.os && typeof data.os === "object" ? data.os : {};
      const str = (v) => (typeof v === "string" ? v : "");
      const client = { computer: str(os.host), os: [str(os.name), str(os.version)].filter(Boolean).join(" ") };
      if (data) {
        const rows = overviewSections(data).flatMap((sec) => (sec.rows || []).map(([label, v, kind, own]) =>
          [own ? label : t(`viewer.tools.ov.${label}`), overviewWords(t, kind, v)]));
        if (rows.length) sections.push({ title: t("viewer.tools.tab.overview"), head: [], rows, widths: [1, 2] });
      }
      return { diagnostics, sections, client, financeEvents: financeSeen.size, journal: journalKept.slice() };
    },
    // The connection ended: open requests can no longer be answered; finished results stay for the report.
    lost() {
      clearTimer(overviewTimer);
      owners.clear();
      const over = (map) => Object.fromEntries(Object.entries(map).filter(([, r]) => !canCancel(r)));
      s = { ...initialTools(), open: s.open, form: s.form, runs: over(s.runs), results: s.results, actions: over(s.actions),
        overview: s.overview.data ? { phase: "done", data: s.overview.data } : initialTools().overview };
      changed();
    },
  };
}
