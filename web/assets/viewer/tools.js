// The technician's Tools panel: tabs Diagnostics (one entry per module the host offers, its run with progress and
// Cancel, the result as a sortable, filterable table with row actions behind a confirmation), System overview and
// Host (settings, permanent access, the session journal).
import { h } from "../lib/dom.js";
import { errorLine, errorText } from "../lib/errors.js";
import { durationText, formatSize } from "../lib/format.js";
import { journalSentence } from "../lib/journal_words.js";
import { RESULT_ROWS_MAX, actionOutcome, canCancel, cellWords, duplicateRows, moduleLabel, progressNote, quarantineRows,
  resultTable, travokSummary, viewRows } from "./tools/modules.js";
import { HOST_SETTINGS, overviewSections, overviewWords } from "./tools/host.js";
import { DAYS_MAX, DAYS_MIN, DESCRIPTION_MAX, SYMPTOMS, SYMPTOM_MODULE, diagnosisRows, planText,
  symptomArgs } from "./tools/symptom.js";

const TABS = ["diag", "overview", "host"];

const cellText = cellWords;

const colLabel = (t, key) => (t.has(`viewer.tools.col.${key}`) ? t(`viewer.tools.col.${key}`) : key);

// A refusal's or failure's text: the panel's own reason when it has one, else the shared error texts.
function codeLine(t, code) {
  if (t.has(`viewer.tools.err.${code}`)) return [t(`viewer.tools.err.${code}`)];
  return errorLine(t, errorText(t, code));
}

// The state of one request on its control.
export function requestLine(t, req) {
  if (!req) return null;
  const name = moduleLabel(t, req.module);
  const line = (role, ...children) => h("div", { class: `req ${req.phase}`, role, dataset: { role: "req-state", phase: req.phase } }, ...children);
  switch (req.phase) {
    case "sent":
      return line("status", t("viewer.tools.sent"));
    case "waiting":
      return line("status", t("viewer.tools.waiting", { module: name }));
    case "running": {
      const note = progressNote(req.note);
      const plan = req.module === SYMPTOM_MODULE ? planText(t, req.note) : null;
      const text = plan ? plan : note.key === "checking" ? t("viewer.tools.note.checking", { done: note.done, total: note.total })
        : t.has(`viewer.tools.note.${note.key}`) ? t(`viewer.tools.note.${note.key}`) : note.key;
      return line("status", h("progress", { max: "100", value: String(req.pct), "aria-label": name }), h("span", { class: "note" }, text));
    }
    case "done":
      return line("status", t("viewer.tools.done"));
    case "refused":
      return line("alert", t("viewer.tools.refused"), " ", ...codeLine(t, req.code));
    case "cancelled":
      return line("status", t("viewer.tools.cancelled"));
    default:
      return line("alert", t("viewer.tools.failed"), " ", ...codeLine(t, req.code));
  }
}

function actionButtons(t, module, actions, act) {
  return actions.map((a) => h("button", { type: "button", class: "row-action", dataset: { action: a.action },
    on: { click: () => act.toolsAsk(module, a) } }, t(`viewer.tools.act.${a.action}`)));
}

function tableRows(t, table, view, act) {
  return view.rows.map((r) => h("tr", {},
    r.cells.map((v, i) => h("td", { class: table.columns[i].kind }, cellText(t, table.columns[i].kind, v))),
    h("td", { class: "actions" }, actionButtons(t, table.module, r.actions, act))));
}

function cutNote(t, table, view) {
  const notes = [];
  if (view.cut) notes.push(t("viewer.tools.cut", { shown: view.rows.length, total: view.matched }));
  if (table.hostCut) notes.push(t("viewer.tools.host_cut", { count: table.count }));
  return notes.length ? h("p", { class: "hint cut", dataset: { role: "cut" } }, notes.join(" ")) : null;
}

// The result of a listing as a table: the filter above, sortable headers, the rows with their actions.
function resultView(t, s, module, report, act) {
  const table = resultTable(module, report);
  const sort = s.sort[module] || table.sort;
  let body;
  let note;
  // The filter is applied here as it is typed; the controller keeps it for the next rebuild.
  let filter = s.filter[module] || "";
  const render = () => {
    const view = viewRows(table, { filter, sort, max: RESULT_ROWS_MAX });
    body.replaceChildren(...tableRows(t, table, view, act));
    const next = cutNote(t, table, view);
    if (next) note.replaceChildren(...next.childNodes);
    else note.replaceChildren();
  };
  const header = table.columns.map((c) => {
    const dir = sort && sort.key === c.key ? (sort.dir === "asc" ? "ascending" : "descending") : "none";
    return h("th", { scope: "col", "aria-sort": dir },
      h("button", { type: "button", class: "sort", dataset: { key: c.key }, on: { click: () => act.toolsSort(module, table, sort, c.key) } },
        colLabel(t, c.key), dir === "ascending" ? " ▲" : dir === "descending" ? " ▼" : ""));
  });
  const wrap = h("div", { class: "result", dataset: { module } },
    h("label", { class: "filter" }, t("viewer.tools.filter"),
      h("input", { type: "search", value: filter, dataset: { role: "tools-filter" },
        on: { input: (e) => {
          filter = e.target.value;
          act.toolsFilter(module, filter);
          render();
        } } })),
    h("p", { class: "hint", dataset: { role: "cut" }, ref: (el) => (note = el) }),
    h("div", { class: "scroll" },
      h("table", { class: "grid", dataset: { role: "tools-table" } },
        h("thead", {}, h("tr", {}, header, h("th", { scope: "col" }, ""))),
        h("tbody", { ref: (el) => (body = el) }))));
  render();
  return wrap;
}

function travokForm(t, s, act) {
  const f = s.form;
  return h("div", { class: "travok-form" },
    h("label", { class: "field" }, t("viewer.tools.travok.path"),
      h("input", { type: "text", value: f.path, dataset: { role: "travok-path" }, on: { input: (e) => act.toolsForm({ path: e.target.value }) } })),
    h("label", { class: "check" }, h("input", { type: "checkbox", checked: f.deep, on: { change: (e) => act.toolsForm({ deep: e.target.checked }) } }),
      t("viewer.tools.travok.deep")),
    h("label", { class: "check" }, h("input", { type: "checkbox", checked: f.duplicates, dataset: { role: "travok-dups" },
      on: { change: (e) => act.toolsForm({ duplicates: e.target.checked }) } }), t("viewer.tools.travok.duplicates")));
}

function travokExtras(t, report, act) {
  const sum = travokSummary(report);
  const parts = [h("p", { class: "summary", dataset: { role: "travok-summary" } },
    t("viewer.tools.travok.summary", { checked: sum.checked, damaged: sum.damaged, suspected: sum.suspected, path: sum.path }))];
  if (sum.stopped) parts.push(h("p", { class: "hint" }, ...codeLine(t, sum.stopped)));
  const dups = duplicateRows(report);
  if (dups.length) {
    parts.push(h("h3", {}, t("viewer.tools.travok.dups")), h("ul", { class: "dups", dataset: { role: "dups" } },
      dups.map((g) => h("li", {}, h("span", {}, t("viewer.tools.travok.group", { count: g.count, size: formatSize(g.size, t.lang) })),
        h("span", { class: "files" }, g.files.join(", ")), actionButtons(t, "travok", g.actions, act)))));
  }
  const q = quarantineRows(report);
  if (q.length) {
    parts.push(h("h3", {}, t("viewer.tools.travok.quarantine")), h("ul", { class: "quarantine", dataset: { role: "quarantine" } },
      q.map((x) => h("li", {}, h("span", { class: "path" }, x.path), h("span", { class: "reason" }, x.reason),
        actionButtons(t, "travok", x.actions, act)))));
  }
  return parts;
}

// The symptom check's choice: one of the symptoms, the person's own words and how many days back to look.
function symptomForm(t, s, act) {
  const f = s.form;
  return h("div", { class: "symptom-form" },
    h("fieldset", { class: "symptoms", dataset: { role: "symptoms" } },
      h("legend", {}, t("viewer.tools.sym.choose")),
      SYMPTOMS.map((word) => h("label", { class: "check" },
        h("input", { type: "radio", name: "symptom", value: word, checked: f.symptom === word, dataset: { symptom: word },
          on: { change: () => act.toolsSymptom(word) } }), t(`viewer.tools.sym.s.${word}`)))),
    h("label", { class: "field" }, t("viewer.tools.sym.description"),
      h("textarea", { rows: "3", maxlength: String(DESCRIPTION_MAX), value: f.description, dataset: { role: "symptom-description" },
        on: { input: (e) => act.toolsForm({ description: e.target.value }) } })),
    h("label", { class: "field" }, t("viewer.tools.sym.days", { min: DAYS_MIN, max: DAYS_MAX }),
      h("input", { type: "number", min: String(DAYS_MIN), max: String(DAYS_MAX), step: "1", value: f.days,
        dataset: { role: "symptom-days" }, on: { input: (e) => act.toolsForm({ days: e.target.value }) } })),
    f.symptom ? null : h("p", { class: "hint", dataset: { role: "symptom-hint" } }, t("viewer.tools.sym.pick")));
}

function wordList(role, title, items) {
  if (!items.length) return null;
  return h("section", { class: "sym-block", dataset: { role } }, h("h4", {}, title), h("ul", {}, items.map((x) => h("li", {}, x))));
}

// The diagnosis in words: the verdict, the likely causes, what was found, each check, what was not checked and
// what is worth running next.
function diagnosisView(t, report) {
  const d = diagnosisRows(t, report);
  return h("div", { class: "diagnosis", dataset: { role: "diagnosis" } },
    h("p", { class: `verdict ${d.verdict.level}`, dataset: { role: "sym-verdict" } }, d.verdict.text),
    d.symptom ? h("p", { class: "hint", dataset: { role: "sym-asked" } }, t("viewer.tools.sym.asked", { symptom: d.symptom }),
      d.days ? ` ${d.days}` : "") : null,
    d.description ? h("p", { class: "hint", dataset: { role: "sym-description" } }, t("viewer.tools.sym.described"), " ",
      h("q", {}, d.description)) : null,
    wordList("sym-causes", t("viewer.tools.sym.causes"), d.causes.map((c) => [h("span", { class: `cause ${c.tone}` }, c.text),
      c.confidence ? h("span", { class: "confidence" }, ` (${c.confidence})`) : null])),
    wordList("sym-findings", t("viewer.tools.sym.findings"), d.findings.map((f) => [h("span", { class: `sev ${f.level}` }, `${f.severity}: `),
      h("span", { class: "text" }, f.text), f.check ? h("span", { class: "hint" }, ` (${f.check})`) : null])),
    d.checks.length ? h("section", { class: "sym-block" }, h("h4", {}, t("viewer.tools.sym.checks")),
      h("table", { class: "grid", dataset: { role: "sym-checks" } },
        h("thead", {}, h("tr", {}, ["check", "result", "detail"].map((k) => h("th", { scope: "col" }, t(`viewer.tools.sym.col.${k}`))))),
        h("tbody", {}, d.checks.map((c) => h("tr", {}, h("td", {}, c.name), h("td", { class: c.level }, c.status),
          h("td", {}, c.detail || "–")))))) : null,
    wordList("sym-unchecked", t("viewer.tools.sym.unchecked"), d.unchecked),
    wordList("sym-next", t("viewer.tools.sym.next"), d.next));
}

function actionLine(t, req) {
  if (!req) return null;
  if (req.phase !== "done") return requestLine(t, req);
  const o = actionOutcome(req.report || {});
  const key = o.action === "quarantine" || o.action === "restore" ? "viewer.tools.act_done.files" : "viewer.tools.act_done";
  return h("div", { class: "req done", role: "status", dataset: { role: "act-state", phase: "done" } },
    t(key, { action: t(`viewer.tools.act.${req.label ? req.label.action : o.action}`), what: req.label ? req.label.what : "",
      moved: o.moved, refused: o.refused, failed: o.failed }));
}

function moduleView(t, s, module, act) {
  const req = s.runs[module];
  const running = req && canCancel(req);
  const name = moduleLabel(t, module);
  const last = s.results[module];
  const report = last ? last.report : null;
  return h("section", { class: "module", dataset: { module } },
    h("h3", {}, name),
    module === "travok" ? travokForm(t, s, act) : null,
    module === SYMPTOM_MODULE ? symptomForm(t, s, act) : null,
    h("div", { class: "actions" },
      running
        ? h("button", { type: "button", dataset: { role: "tools-cancel" }, on: { click: () => act.toolsCancel(module) } }, t("common.cancel"))
        : h("button", { type: "button", class: "primary", dataset: { role: "tools-run" },
          disabled: module === SYMPTOM_MODULE && !symptomArgs(s.form), on: { click: () => act.toolsRun(module) } },
          t(req ? "viewer.tools.again" : "viewer.tools.run"))),
    requestLine(t, req),
    actionLine(t, s.actions[module]),
    report && module === "travok" ? travokExtras(t, report, act) : null,
    report && module === SYMPTOM_MODULE ? diagnosisView(t, report) : null,
    report && Array.isArray(report.items) ? resultView(t, s, module, report, act) : null);
}

function diagTab(t, s, act) {
  if (!s.modules.length) return h("p", { class: "hint" }, t("viewer.tools.no_modules"));
  const selected = s.selected && s.modules.includes(s.selected) ? s.selected : s.modules[0];
  return h("div", { class: "diag" },
    h("ul", { class: "modules", "aria-label": t("viewer.tools.diag") }, s.modules.map((m) => {
      const req = s.runs[m];
      return h("li", {}, h("button", { type: "button", dataset: { module: m, phase: req ? req.phase : "" },
        "aria-pressed": m === selected ? "true" : "false", on: { click: () => act.toolsSelect(m) } }, moduleLabel(t, m)));
    })),
    moduleView(t, s, selected, act));
}

const overviewValue = overviewWords;

function overviewTab(t, s, act) {
  const o = s.overview;
  const has = (f) => s.features.includes(f);
  const head = h("div", { class: "actions" },
    has("diag") ? h("button", { type: "button", dataset: { role: "overview-refresh" }, disabled: o.phase === "waiting",
      on: { click: act.toolsOverview } }, t("viewer.tools.overview.refresh")) : null,
    s.uploaded ? h("p", { class: "hint", role: "status", dataset: { role: "diag-upload" } },
      t("viewer.tools.upload.sent", { reason: s.uploaded })) : null);
  let body = null;
  if (!has("diag")) body = h("p", { class: "hint" }, t("viewer.tools.overview.unsupported"));
  else if (o.phase === "waiting" && !o.data) body = h("p", { class: "loading", role: "status" }, t("viewer.tools.overview.waiting"));
  else if (o.phase === "none" && !o.data) body = h("p", { class: "error", role: "alert" }, t("viewer.tools.overview.none"));
  else if (o.data) {
    body = overviewSections(o.data).map((sec) => h("section", { class: "ov", dataset: { section: sec.key } },
      h("h3", {}, t(`viewer.tools.ov.${sec.key}`)),
      sec.disks
        ? h("table", { class: "grid" }, h("thead", {}, h("tr", {}, ["mount", "fs", "kind", "total", "free"].map((k) => h("th", { scope: "col" }, t(`viewer.tools.ov.${k}`))))),
          h("tbody", {}, sec.disks.map((d) => h("tr", {}, h("td", {}, d.mount), h("td", {}, d.fs), h("td", {}, t(`viewer.tools.ov.kind.${d.kind}`)),
            h("td", { class: "bytes" }, d.total === null ? "–" : formatSize(d.total, t.lang)),
            h("td", { class: "bytes" }, d.free === null ? "–" : formatSize(d.free, t.lang))))))
        : h("dl", {}, sec.rows.map(([label, v, kind, own]) => h("div", {}, h("dt", {}, own ? label : t(`viewer.tools.ov.${label}`)),
          h("dd", {}, overviewValue(t, kind, v)))))));
  }
  return h("div", { class: "overview", dataset: { role: "overview" } }, head, body);
}

function settingsForm(t, s, act) {
  const st = s.settings;
  if (!st) return h("p", { class: "loading", role: "status" }, t("viewer.tools.set.loading"));
  const shown = (key) => (Object.hasOwn(s.settingsForm, key) ? s.settingsForm[key] : st.values[key]);
  const fields = HOST_SETTINGS.map((x) => x.kind === "text"
    ? h("label", { class: "field" }, t(`viewer.tools.set.${x.key}`), h("input", { type: "text", maxlength: "64",
      value: shown(x.key) ?? "", dataset: { setting: x.key }, on: { input: (e) => act.toolsEditSetting(x.key, e.target.value) } }))
    : h("label", { class: "check" }, h("input", { type: "checkbox", checked: shown(x.key) === true, dataset: { setting: x.key },
      on: { change: (e) => act.toolsEditSetting(x.key, e.target.checked) } }), t(`viewer.tools.set.${x.key}`)));
  const err = st.error
    ? h("p", { class: "error", role: "alert", dataset: { role: "settings-error" } },
      t(`viewer.tools.set.err.${st.error.code}`, { setting: t.has(`viewer.tools.set.${st.error.key}`) ? t(`viewer.tools.set.${st.error.key}`) : st.error.key }))
    : st.changed.length ? h("p", { class: "hint", role: "status" }, t("viewer.tools.set.saved")) : null;
  return h("form", { class: "settings", dataset: { role: "host-settings" }, on: { submit: (e) => {
    e.preventDefault();
    act.toolsSettings();
  } } }, fields, h("div", { class: "actions" }, h("button", { type: "submit", class: "primary", disabled: st.busy }, t("viewer.tools.set.save"))), err);
}

function hostTab(t, s, act) {
  const has = (f) => s.features.includes(f);
  const tr = s.trust;
  return h("div", { class: "host" },
    has("host_settings") ? [h("h3", {}, t("viewer.tools.set")), settingsForm(t, s, act)] : null,
    has("trust_request") ? [h("h3", {}, t("viewer.tools.trust")),
      h("div", { class: "actions" }, h("button", { type: "button", dataset: { role: "trust" }, disabled: tr.phase === "asking" || tr.phase === "ok",
        on: { click: act.toolsTrust } }, t("viewer.tools.trust.ask"))),
      tr.phase === "idle" ? null : h("p", { class: tr.phase === "refused" ? "error" : "hint", role: tr.phase === "refused" ? "alert" : "status",
        dataset: { role: "trust-state" } }, t(tr.phase === "refused" ? `viewer.tools.trust.${tr.reason}` : `viewer.tools.trust.${tr.phase}`))] : null,
    has("journal") ? [h("h3", {}, t("viewer.tools.journal")),
      h("ol", { class: "feed", dataset: { role: "journal" }, "aria-live": "polite" }, s.journal.map((l) => {
        const said = journalSentence(t, l.entry);
        return h("li", {}, h("span", { class: "when" }, l.at === null ? "" : new Date(l.at).toLocaleTimeString(t.lang)), " ",
          h("span", { class: "kind" }, said.kind), " ", h("span", { class: "text" }, said.text));
      }))] : null);
}

function confirmBox(t, s, act) {
  const c = s.confirm;
  if (!c) return null;
  return h("div", { class: "confirm", role: "alertdialog", "aria-modal": "false", dataset: { role: "tools-confirm" } },
    h("p", {}, t(`viewer.tools.confirm.${c.action}`, { what: c.what, module: moduleLabel(t, c.module) })),
    h("div", { class: "actions" },
      h("button", { type: "button", dataset: { role: "confirm-no" }, on: { click: () => act.toolsConfirm(false) } }, t("common.cancel")),
      h("button", { type: "button", class: "danger", dataset: { role: "confirm-yes" }, on: { click: () => act.toolsConfirm(true) } },
        t(`viewer.tools.act.${c.action}`))));
}

export function toolsPanel(t, s, act) {
  return h("aside", { class: "tools", "aria-label": t("viewer.tools"), dataset: { role: "tools-panel" } },
    h("div", { class: "tabs", role: "tablist" }, TABS.map((tab) => h("button", { type: "button", role: "tab", dataset: { tab },
      "aria-selected": s.tab === tab ? "true" : "false", on: { click: () => act.toolsTab(tab) } }, t(`viewer.tools.tab.${tab}`)))),
    confirmBox(t, s, act),
    s.tab === "diag" ? diagTab(t, s, act) : s.tab === "overview" ? overviewTab(t, s, act) : hostTab(t, s, act));
}
