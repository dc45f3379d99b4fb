// The service report of a live session as the native renderer reads it: the technician's texts, the session's
// facts and the screenshots taken in it. Every field is written with its kind, never null.
import { reportPerm } from "../lib/journal_report.js";

export const REPORT_FIELDS = ["problem", "note", "recommendations", "summary"];
export const REPORT_SHOTS_MAX = 8;

// The languages the report has fixed texts for ("ja" only picks the fonts); any other page language writes English.
export const REPORT_LANGS = ["pl", "de", "uk", "ja"];
export const REPORT_TEXT_MAX = 4000;
export const REPORT_NAME_MAX = 120;
export const REPORT_CMD_MAX = 300;
export const REPORT_EMAIL_MAX = 254;

// The renderer's fixed texts the pages word themselves, by label name: the page's own wording of its fields, so the
// PDF says "Wykonane prace" where the technician typed the work done.
const PAGE_LABELS = {
  note: "viewer.report.note",
  problem: "viewer.report.problem",
  recommendations: "viewer.report.recommendations",
  summary: "viewer.report.summary",
  company: "viewer.report.company",
  contact: "viewer.report.contact",
  technician: "viewer.report.tech",
};

// The labels in the page's language; a language without its own wording of a label leaves the renderer's.
export function reportLabels(t) {
  const own = typeof t.hasOwn === "function" ? t.hasOwn : t.has;
  return Object.fromEntries(Object.entries(PAGE_LABELS).filter(([, key]) => own(key)).map(([name, key]) => [name, t(key)]));
}

// A console command as the report lists it: cut to 300 UTF-16 code units with an ellipsis, its result in words.
export function reportCommand(t, run) {
  const cmd = text(run.cmd);
  const parts = [];
  if (run.cancelled) parts.push(t("report.cmd.cancelled"));
  else if (run.timeout) parts.push(t("report.cmd.timeout"));
  else if (Number.isInteger(run.code)) parts.push(t("report.cmd.code", { code: run.code }));
  else parts.push(t(run.error ? "report.cmd.failed" : "report.cmd.unfinished"));
  if (run.elevated) parts.push(t("report.cmd.admin"));
  return {
    cmd: cmd.length > REPORT_CMD_MAX ? cmd.slice(0, REPORT_CMD_MAX) + "…" : cmd,
    result: parts.join(", "),
    at: secs(run.at),
  };
}

const two = (n) => String(n).padStart(2, "0");
const stamp = (d) => `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}`;
const utcStamp = (d) =>
  `${d.getUTCFullYear()}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}-${two(d.getUTCHours())}${two(d.getUTCMinutes())}`;
const secs = (ms) => Math.floor(Number(ms) / 1000) || 0;
const text = (v) => (typeof v === "string" ? v : "");
// Trimmed and cut, counted in UTF-16 code units as the renderer's limits are.
const cutText = (v, n) => text(v).trim().slice(0, n);
const texts = (list) => (Array.isArray(list) ? list.map(text) : []);
const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === "object") : []);

const U32_MAX = 4294967295;
// A count as the renderer's unsigned 32-bit field takes it.
const count32 = (v) => Math.min(U32_MAX, Math.max(0, Math.floor(Number(v)) || 0));

export function reportDocument({ lang, target, tech, company, contact, logo, startedAt, endedAt, now, perm, fields, shots,
  parts, files, commands, extra, sections, labels }) {
  const at = now instanceof Date ? now : new Date(now);
  const ended = endedAt === undefined ? at.getTime() : Number(endedAt);
  const x = parts || {};
  const client = x.client || {};
  const began = Number.isFinite(Number(startedAt)) && Number(startedAt) > 0 ? new Date(Number(startedAt)) : at;
  return {
    lang: REPORT_LANGS.includes(lang) ? lang : "en",
    number: utcStamp(began),
    created_at: secs(at.getTime()),
    utc_offset_min: -at.getTimezoneOffset(),
    technician: { name: cutText(tech, REPORT_NAME_MAX), company: cutText(company, REPORT_NAME_MAX),
      contact: cutText(contact, REPORT_NAME_MAX), logo: text(logo) },
    client: { computer: text(client.computer), id: text(target), os: text(client.os) },
    diagnostics: list(x.diagnostics).map((d) => ({ area: text(d.area), result: text(d.result), verdict: text(d.verdict), next: text(d.next) })),
    files: list(files).map((f) => ({ name: text(f.name), size: Math.max(0, Math.floor(Number(f.size)) || 0), dir: f.dir === "from_host" ? "from_host" : "to_host" })),
    commands: list(commands).map((c) => ({ cmd: text(c.cmd), result: text(c.result), at: Math.max(0, Math.floor(Number(c.at)) || 0) })),
    extra: (Array.isArray(extra) ? extra : []).filter((e) => Array.isArray(e) && e.length === 2).map(([k, v]) => [text(k), text(v)]),
    labels: Object.fromEntries(Object.entries(labels || {}).filter(([, v]) => typeof v === "string")),
    sections: [...list(x.sections), ...list(sections)].map((s) => ({ title: text(s.title), head: texts(s.head), rows: (Array.isArray(s.rows) ? s.rows : []).map(texts),
      widths: (Array.isArray(s.widths) ? s.widths : []).filter((w) => typeof w === "number" && Number.isFinite(w)) })),
    session: {
      started_at: secs(startedAt),
      ended_at: secs(ended),
      viewer: cutText(tech, REPORT_NAME_MAX) || cutText(contact, REPORT_NAME_MAX),
      perm: reportPerm(perm),
      finance_events: count32(x.financeEvents),
    },
    ...Object.fromEntries(REPORT_FIELDS.map((k) => [k, cutText(fields && fields[k], REPORT_TEXT_MAX)])),
    screenshots: (shots || []).slice(-REPORT_SHOTS_MAX).map((s) => ({ image: s.image, caption: text(s.caption), at: secs(s.at) })),
  };
}

// "Raport-731604258-20251204-0930.pdf".
export function reportName(target, now = new Date()) {
  const who = String(target ?? "").replace(/[^A-Za-z0-9._-]/g, "").replace(/^\.+/, "").slice(0, 40);
  return `Raport-${who ? who + "-" : ""}${stamp(now)}.pdf`;
}
