// What a session journal tells the service report: the permissions last granted, the banking pages hidden, the
// files transferred (each file of a transfer, not the transfer), the clipboard exchanges, the terms the person at
// the computer accepted, how the session ended and how it was connected; and, in words, its timeline. Journal
// values came from peers and pages: they are read as data and handed on as text only.

const obj = (v) => v && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : "");
const count = (v) => (Number.isInteger(v) && v >= 0 ? v : 0);

export const TIMELINE_ROWS_MAX = 200;

// The facts of a journal's entries (its head included), as plain values.
export function journalFacts(entries) {
  const list = (Array.isArray(entries) ? entries : []).filter(obj);
  const head = list.find((e) => e.k === "journal") || {};
  const facts = {
    head,
    perm: obj(head.perm) ? head.perm : null,
    financeEvents: 0,
    files: [],
    clipboard: [],
    terms: [],
    end: null,
    relayed: null,
  };
  // The files of a transfer are told when it starts; it counts once it is done.
  const started = new Map();
  for (const e of list) {
    if (obj(e.perm)) facts.perm = e.perm;
    switch (e.k) {
      case "finance":
        facts.financeEvents += 1;
        break;
      case "transfer": {
        const key = `${str(e.dir)}:${e.id}`;
        const files = (Array.isArray(e.files) ? e.files : [])
          .filter((f) => Array.isArray(f) && typeof f[0] === "string" && f[0] !== "")
          .map(([path, size]) => ({ name: path, size: count(size) }));
        if (files.length) started.set(key, files);
        if (e.state !== "done") break;
        const dir = e.dir === "from_host" ? "from_host" : "to_host";
        const done = started.get(key) || [];
        started.delete(key);
        if (done.length) for (const f of done) facts.files.push({ ...f, dir });
        break;
      }
      case "clipboard":
        if (e.state === undefined || e.state === "done") {
          facts.clipboard.push({ dir: e.dir === "from_host" ? "from_host" : "to_host", kind: str(e.kind) || "text" });
        }
        break;
      case "consent":
        if (obj(e.terms) && typeof e.terms.text === "string" && e.terms.text.trim() !== "" && e.decision === "granted") {
          if (!facts.terms.includes(e.terms.text)) facts.terms.push(e.terms.text);
        }
        break;
      case "connected":
        if (obj(e.route) && typeof e.route.relay === "boolean") facts.relayed = e.route.relay;
        break;
      case "route":
        if (typeof e.relay === "boolean") facts.relayed = e.relay;
        break;
      case "end":
        facts.end = { reason: str(e.reason) };
        break;
      default:
        break;
    }
  }
  return facts;
}

// The report's five permission flags from a journal's (or the session's) permission record.
export function reportPerm(perm) {
  const p = obj(perm) ? perm : {};
  return { input: !!p.input, clipboard: !!p.clipboard, files: !!p.files, audio: !!p.audio, recording: !!p.recording };
}

const two = (n) => String(n).padStart(2, "0");
const clock = (ms) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};
const dirWords = (t, dir) => t(dir === "from_host" ? "report.dir.from_client" : "report.dir.to_client");

// One entry as a sentence, or null for the routine ones (activity, windows, counts) a report leaves out.
export function timelineEvent(t, e) {
  switch (e.k) {
    case "start":
      return t("report.ev.start");
    case "consent":
      return t(e.decision === "granted" ? "report.ev.consent_granted" : "report.ev.consent_denied");
    case "connected":
      return obj(e.route) && e.route.relay === true ? t("report.ev.connected_relay") : t("report.ev.connected_direct");
    case "control":
      return t(e.on === true ? "report.ev.control_on" : "report.ev.control_off");
    case "transfer": {
      if (e.state === "done") return t("report.ev.transfer_done", { dir: dirWords(t, e.dir) });
      if (e.state === "start") {
        const n = Array.isArray(e.files) ? e.files.filter((f) => Array.isArray(f)).length : 0;
        return t("report.ev.transfer_start", { count: n, dir: dirWords(t, e.dir) });
      }
      return ["failed", "cancelled", "denied", "error"].includes(e.state) ? t("report.ev.transfer_stopped", { dir: dirWords(t, e.dir) }) : null;
    }
    case "clipboard":
      return e.state === undefined || e.state === "done" ? t("report.ev.clipboard", { dir: dirWords(t, e.dir) }) : null;
    case "console":
      if (e.action === "open") return t(e.admin === true ? "report.ev.console_admin" : "report.ev.console_open");
      if (e.action === "denied") return t("report.ev.console_denied");
      return e.action === "admin_window" ? t("report.ev.console_window") : null;
    case "module_result":
    case "diag":
      return t("report.ev.diag");
    case "tool":
      return t("report.ev.tool");
    case "type_keys":
      return t("report.ev.type_keys");
    case "finance":
      return t("report.ev.finance");
    case "recording":
      return t("report.ev.recording");
    case "report":
      return t("report.ev.report");
    case "end":
      return t("report.ev.end");
    default:
      return null;
  }
}

// The report's free tables from a journal: the timeline (time and event), the clipboard exchanges counted by
// direction and kind, and the terms accepted at the computer.
export function journalSections(t, entries, facts = journalFacts(entries)) {
  const sections = [];
  const rows = [];
  for (const e of (Array.isArray(entries) ? entries : []).filter(obj)) {
    if (!(Number(e.t) > 0)) continue;
    const what = timelineEvent(t, e);
    if (what) rows.push([clock(Number(e.t)), what]);
  }
  if (rows.length > TIMELINE_ROWS_MAX) {
    const more = rows.length - TIMELINE_ROWS_MAX;
    rows.splice(TIMELINE_ROWS_MAX);
    rows.push(["", t("report.timeline_more", { count: more })]);
  }
  if (rows.length) sections.push({ title: t("report.timeline"), head: [t("report.col.time"), t("report.col.event")], rows, widths: [1, 6] });
  if (facts.clipboard.length) {
    const counted = new Map();
    for (const c of facts.clipboard) {
      const key = `${c.dir}\n${c.kind}`;
      counted.set(key, (counted.get(key) || 0) + 1);
    }
    const kind = (k) => (t.has(`report.clip.${k}`) ? t(`report.clip.${k}`) : t("report.clip.other"));
    sections.push({
      title: t("report.clipboard"),
      head: [t("report.col.direction"), t("report.col.kind"), t("report.col.count")],
      rows: [...counted].map(([key, n]) => {
        const [dir, k] = key.split("\n");
        return [dirWords(t, dir), kind(k), String(n)];
      }),
      widths: [3, 2, 1],
    });
  }
  if (facts.terms.length) sections.push({ title: t("report.terms"), head: [], rows: facts.terms.map((x) => [x]), widths: [] });
  return sections;
}

// The session facts shown beside the report's own: how it ended (or that the journal has no end), the way it was
// connected, who said they connected (for a session this computer hosted) and where the report was sent.
export function journalExtra(t, facts, { hosted = false, who = "", email = "" } = {}) {
  const extra = [];
  if (facts.running) {
    extra.push([t("report.extra.end"), t("report.end.running")]);
  } else if (facts.end) {
    const reason = facts.end.reason;
    const words = reason && t.has(`report.end.${reason}`) ? t(`report.end.${reason}`) : t("report.end.other");
    extra.push([t("report.extra.end"), words]);
  } else {
    extra.push([t("report.extra.end"), t("report.end.incomplete")]);
  }
  if (facts.relayed !== null) extra.push([t("report.extra.route"), t(facts.relayed ? "report.route.relay" : "report.route.direct")]);
  if (hosted && who) extra.push([t("report.extra.who"), who]);
  if (email) extra.push([t("report.extra.email"), email]);
  return extra;
}

// The report's files, for a transfer record of the viewer's file manager: each file it carried, by name.
export function transferFiles(tr) {
  const dir = tr.kind === "down" ? "from_host" : "to_host";
  const files = Array.isArray(tr.files) ? tr.files.filter((f) => f && !f.dir && typeof f.path === "string") : [];
  if (files.length) return files.map((f) => ({ name: f.path, size: count(f.size), dir }));
  return [{ name: str(tr.name), size: count(tr.total), dir }];
}
