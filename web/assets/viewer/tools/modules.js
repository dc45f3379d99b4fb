// The diagnostic modules as the technician's Tools panel sees them: reading the host's answers to "module_run",
// each request's state, and every module result as a table model (columns, rows, the actions a row offers).
// Pure: no DOM, no window.
import { formatSize } from "../../lib/format.js";

// The panel's own request numbers; other panels number theirs elsewhere, so every answer finds its asker.
export const MODULE_ID_BASE = 100000;
// The rows of a result the service report lists (the heaviest processes first), the rest as a count.
export const REPORT_ROWS_MAX = 10;
const WIDE_COLUMNS = ["path", "command", "msg", "location"];
// The most rows one result shows; the rest is cut and the table says so.
export const RESULT_ROWS_MAX = 500;
// How long the system overview is awaited before the page says no answer came.
export const OVERVIEW_WAIT_MS = 60000;

// Module ids with a name of their own ("viewer.tools.m.<id>"); any other id is shown as it came.
export const KNOWN_MODULES = ["processes", "services", "programs", "events", "startup", "devices", "travok", "fenwax",
  "updates", "diskcheck", "space", "battery", "quellin", "zerlot"];

// Refusals before or instead of a run: shown as refused (with their translated reason), not as a failure.
const REFUSALS = new Set(["denied", "timeout", "unsupported", "os_unsupported", "no_person", "privacy_mode", "busy",
  "files_permission", "protected", "access_denied"]);

const isInt = (v) => Number.isInteger(v) && v >= 0;

// One cell of a result table in words by its column's kind: sizes and shares with their units, times as dates,
// yes and no for flags.
export function cellWords(t, kind, v) {
  if (v === null || v === undefined || v === "") return "–";
  if (kind === "bytes" && typeof v === "number") return formatSize(v, t.lang);
  if (kind === "pct" && typeof v === "number") {
    return `${new Intl.NumberFormat(t.lang, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(v)} %`;
  }
  if (kind === "time" && typeof v === "number") {
    return new Date(v > 1e11 ? v : v * 1000).toLocaleString(t.lang, { dateStyle: "short", timeStyle: "medium" });
  }
  if (kind === "bool") return t(v ? "viewer.tools.yes" : "viewer.tools.no");
  if (typeof v === "boolean") return t(v ? "viewer.tools.yes" : "viewer.tools.no");
  return String(v);
}
const isStr = (v) => typeof v === "string";
const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const cut = (s, n) => (s.length > n ? s.slice(0, n) : s);

export function moduleLabel(t, id) {
  const key = `viewer.tools.m.${id}`;
  return KNOWN_MODULES.includes(id) && t.has(key) ? t(key) : id;
}

// The three answers of a module run, read as the page trusts them; null for anything that does not pass.
export function readModuleMsg(m) {
  if (!isObj(m) || !isInt(m.id)) return null;
  switch (m.t) {
    case "module_progress": {
      const pct = typeof m.pct === "number" && Number.isFinite(m.pct) ? Math.round(Math.min(100, Math.max(0, m.pct))) : 0;
      return { t: m.t, id: m.id, pct, note: isStr(m.note) ? cut(m.note, 64) : "" };
    }
    case "module_result": {
      if (!isObj(m.report) || !isStr(m.report.module)) return null;
      const r = m.report;
      const verdict = ["warning", "critical", "unknown"].includes(r.verdict) ? r.verdict : "ok";
      return { t: m.t, id: m.id, report: { ...r, verdict, schema: isInt(r.schema) ? r.schema : 1, at: isInt(r.at) ? r.at : 0,
        full: r.full === true } };
    }
    case "module_error":
      return { t: m.t, id: m.id, code: isStr(m.code) ? cut(m.code, 64) : "error" };
    default:
      return null;
  }
}

// A request as its control shows it: sent, waiting (for the person at the computer), running, done, refused,
// failed or cancelled.
export function newRequest(id, module, args, label = null) {
  return { id, module, args, label, phase: "sent", pct: 0, note: "", report: null, code: null };
}

export function applyModuleMsg(req, msg) {
  if (!req || !msg || msg.id !== req.id || isOver(req)) return req;
  if (msg.t === "module_progress") {
    if (msg.note === "awaiting_host") return { ...req, phase: "waiting" };
    return { ...req, phase: "running", pct: msg.pct, note: msg.note };
  }
  if (msg.t === "module_result") return { ...req, phase: "done", pct: 100, report: msg.report };
  const phase = msg.code === "cancelled" ? "cancelled" : REFUSALS.has(msg.code) ? "refused" : "failed";
  return { ...req, phase, code: msg.code };
}

export const isOver = (req) => ["done", "refused", "failed", "cancelled"].includes(req.phase);
export const canCancel = (req) => req.phase === "sent" || req.phase === "waiting" || req.phase === "running";

// The file check's progress note "checking:<i>:<n>" as its parts; other notes as they came.
export function progressNote(note) {
  const m = /^checking:(\d+):(\d+)$/.exec(note || "");
  if (m) return { key: "checking", done: Number(m[1]), total: Number(m[2]) };
  return { key: note || "", done: null, total: null };
}

// Column kinds: text, num, pct (one decimal), bytes, time (Unix seconds), bool.
const col = (key, kind = "text") => ({ key, kind });

const MODULE_COLUMNS = {
  processes: [col("name"), col("pid", "num"), col("cpu", "pct"), col("mem", "bytes"), col("path")],
  services: [col("display"), col("name"), col("state"), col("start")],
  programs: [col("name"), col("version"), col("publisher"), col("size", "bytes")],
  events: [col("t", "time"), col("level"), col("source"), col("msg")],
  startup: [col("name"), col("command"), col("location"), col("enabled", "bool")],
  devices: [col("name"), col("class"), col("maker"), col("driver"), col("state")],
  travok: [col("path"), col("kind"), col("problem"), col("size", "bytes")],
};

// Each module's default order: processes busiest first; the others as the host sorted them.
const DEFAULT_SORT = { processes: { key: "cpu", dir: "desc" } };

// Columns for a module the page does not know: the first item's keys whose values are plain, at most six.
function guessColumns(items) {
  const first = items.find(isObj);
  if (!first) return [];
  return Object.keys(first)
    .filter((k) => ["string", "number", "boolean"].includes(typeof first[k]) || first[k] === null)
    .slice(0, 6)
    .map((k) => col(k, typeof first[k] === "number" ? "num" : typeof first[k] === "boolean" ? "bool" : "text"));
}

// The actions a row offers, each with the arguments it sends under the same module id.
function rowActions(module, report, item, root) {
  const can = Array.isArray(report.can) ? report.can : [];
  if (module === "processes" && can.includes("kill") && item.protected !== true && isInt(item.pid) && isStr(item.name) && item.name) {
    return [{ action: "kill", args: { action: "kill", pid: item.pid, name: item.name }, what: item.name }];
  }
  if (module === "devices" && item.protected !== true && isStr(item.id) && isStr(item.name) && item.name) {
    const action = item.state === "disabled" ? "dev_enable" : "dev_disable";
    return [{ action, args: { action, id: item.id, name: item.name }, what: item.name }];
  }
  if (module === "travok" && isStr(item.path) && item.path && root) {
    return [{ action: "quarantine", args: { action: "quarantine", path: root, files: [{ path: item.path }] }, what: item.path }];
  }
  return [];
}

function cellValue(item, c) {
  const v = item[c.key];
  return v === undefined ? null : v;
}

// The result table of a listing: columns, rows (cells, the item, its actions), and whether it was cut and why.
export function resultTable(module, report) {
  const items = Array.isArray(report && report.items) ? report.items.filter(isObj) : [];
  const columns = MODULE_COLUMNS[module] || guessColumns(items);
  const root = module === "travok" && isStr(report.path) ? report.path : null;
  const rows = items.map((item, i) => ({
    i,
    item,
    cells: columns.map((c) => cellValue(item, c)),
    actions: rowActions(module, report, item, root),
  }));
  const count = isInt(report && report.count) ? Math.max(report.count, items.length) : items.length;
  return {
    module,
    columns,
    rows,
    sort: DEFAULT_SORT[module] || null,
    count,
    hostCut: report && report.truncated === true,
  };
}

// The order of two cell values: numbers by value, anything else as lower-cased text; empty cells last.
function compare(a, b) {
  const ea = a === null || a === undefined || a === "";
  const eb = b === null || b === undefined || b === "";
  if (ea || eb) return ea === eb ? 0 : ea ? 1 : -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  const sa = String(a).toLowerCase();
  const sb = String(b).toLowerCase();
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// The rows as shown: filtered by the name text (case-insensitive, on the table's first text column), sorted
// stably by the chosen column (empty cells always last), then cut to `max`.
export function viewRows(table, { filter = "", sort = table.sort, max = RESULT_ROWS_MAX } = {}) {
  const needle = String(filter || "").trim().toLowerCase();
  const nameAt = table.columns.findIndex((c) => c.key === "name" || c.key === "display" || c.key === "path");
  const textAt = nameAt >= 0 ? nameAt : table.columns.findIndex((c) => c.kind === "text");
  let rows = table.rows;
  if (needle && textAt >= 0) rows = rows.filter((r) => String(r.cells[textAt] ?? "").toLowerCase().includes(needle));
  const at = sort ? table.columns.findIndex((c) => c.key === sort.key) : -1;
  if (at >= 0) {
    const sign = sort.dir === "desc" ? -1 : 1;
    rows = rows
      .map((r, n) => ({ r, n }))
      .sort((x, y) => {
        const a = x.r.cells[at];
        const b = y.r.cells[at];
        const empty = (v) => v === null || v === undefined || v === "";
        if (empty(a) || empty(b)) return compare(a, b) || x.n - y.n;
        return sign * compare(a, b) || x.n - y.n;
      })
      .map((x) => x.r);
  }
  const matched = rows.length;
  return { rows: rows.slice(0, max), matched, cut: matched > max };
}

// The next order after a click on a column's header: a new column starts descending for numbers, ascending for
// text; the same column flips.
export function nextSort(table, current, key) {
  const c = table.columns.find((x) => x.key === key);
  if (!c) return current;
  if (current && current.key === key) return { key, dir: current.dir === "asc" ? "desc" : "asc" };
  return { key, dir: c.kind === "text" ? "asc" : "desc" };
}

// The file check's figures beside its table.
export function travokSummary(report) {
  const n = (k) => (isInt(report[k]) ? report[k] : 0);
  return {
    path: isStr(report.path) ? report.path : "",
    mode: report.mode === "deep" ? "deep" : "quick",
    checked: n("checked"),
    damaged: n("damaged"),
    suspected: n("suspected"),
    skipped: n("skipped"),
    noAccess: n("no_access"),
    healthy: isInt(report.healthy_percent) ? report.healthy_percent : null,
    namesHidden: report.names_hidden === true,
    stopped: isStr(report.stopped) ? report.stopped : null,
  };
}

// The duplicate groups of a file check: one row per group, whose action moves every copy but the first into
// quarantine (only when the names are known).
export function duplicateRows(report) {
  const d = report && isObj(report.duplicates) ? report.duplicates : null;
  if (!d || !Array.isArray(d.list)) return [];
  const root = isStr(report.path) ? report.path : null;
  return d.list.filter(isObj).map((g, i) => {
    const files = Array.isArray(g.files) ? g.files.filter(isStr) : [];
    const copies = files.slice(1);
    return {
      i,
      size: isInt(g.size) ? g.size : 0,
      count: isInt(g.count) ? g.count : files.length,
      files,
      actions: root && copies.length
        ? [{ action: "quarantine", args: { action: "quarantine", path: root, files: copies.map((path) => ({ path })) }, what: copies.join(", ") }]
        : [],
    };
  });
}

// What the file check's quarantine holds, each entry with its restore action.
export function quarantineRows(report) {
  const q = report && isObj(report.quarantine) ? report.quarantine : null;
  if (!q || !Array.isArray(q.items)) return [];
  const root = isStr(report.path) ? report.path : null;
  return q.items.filter((x) => isObj(x) && isStr(x.path)).map((x, i) => ({
    i,
    path: x.path,
    reason: isStr(x.reason) ? x.reason : "",
    actions: root ? [{ action: "restore", args: { action: "restore", path: root, files: [{ path: x.path }] }, what: x.path }] : [],
  }));
}

// The outcome of an action (a report with "action"): what was done and to how many.
export function actionOutcome(report) {
  const list = (k) => (Array.isArray(report[k]) ? report[k] : []);
  return {
    action: isStr(report.action) ? report.action : "",
    done: report.done === true || list("moved").length > 0,
    moved: list("moved").length,
    refused: list("refused").length,
    failed: list("failed").length,
    name: isStr(report.name) ? report.name : null,
  };
}

// The module's arguments for a listing run; the file check takes its folder and options from the panel.
export function listingArgs(module, form = {}) {
  if (module !== "travok") return {};
  const args = { path: String(form.path || "~").trim() || "~", mode: form.deep ? "deep" : "quick", names: true };
  if (form.duplicates) args.duplicates = true;
  return args;
}

// The module entries of "caps": one per id, in the host's order, duplicates and "tool:" entries left out.
export function moduleEntries(modules) {
  const out = [];
  for (const id of Array.isArray(modules) ? modules : []) {
    if (isStr(id) && id && !id.startsWith("tool:") && !out.includes(id)) out.push(id);
  }
  return out;
}

// The module result as the service report keeps it: the module, its verdict and at most `max` rows of the
// table's text cells.
export function reportEntry(t, table, report, max = REPORT_ROWS_MAX) {
  const { rows, matched } = viewRows(table, { max });
  const cells = rows.map((r) => r.cells.map((v, i) => (v === null || v === undefined ? "" : cellWords(t, table.columns[i].kind, v))));
  // What the report leaves out is counted, so it still says how many there were.
  const rest = Math.max(matched, table.count) - rows.length;
  if (rest > 0 && table.columns.length) cells.push([t("viewer.tools.rep.more", { count: rest }), ...table.columns.slice(1).map(() => "")]);
  return {
    module: table.module,
    name: moduleLabel(t, table.module),
    verdict: report.verdict,
    at: report.at,
    columns: table.columns.map((c) => t.has(`viewer.tools.col.${c.key}`) ? t(`viewer.tools.col.${c.key}`) : c.key),
    // Long texts (paths, commands, messages) get the room; numbers and sizes a narrow column.
    widths: table.columns.map((c) => (WIDE_COLUMNS.includes(c.key) ? 4 : c.kind === "text" ? 2 : 1)),
    rows: cells,
    count: table.count,
  };
}
