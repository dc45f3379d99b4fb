// The service report of a live session as the native renderer reads it: the technician's texts, the session's
// facts and the screenshots taken in it. Every field is written with its kind, never null.

export const REPORT_FIELDS = ["problem", "note", "recommendations", "summary"];
export const REPORT_SHOTS_MAX = 8;

// The languages the report has fixed texts for ("ja" only picks the fonts); any other page language writes English.
export const REPORT_LANGS = ["pl", "de", "uk", "ja"];
export const REPORT_TEXT_MAX = 4000;
export const REPORT_NAME_MAX = 120;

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

export function reportDocument({ lang, target, tech, company, logo, startedAt, now, perm, fields, shots, parts, files }) {
  const at = now instanceof Date ? now : new Date(now);
  const p = perm || {};
  const x = parts || {};
  const client = x.client || {};
  const began = Number.isFinite(Number(startedAt)) && Number(startedAt) > 0 ? new Date(Number(startedAt)) : at;
  return {
    lang: REPORT_LANGS.includes(lang) ? lang : "en",
    number: utcStamp(began),
    created_at: secs(at.getTime()),
    utc_offset_min: -at.getTimezoneOffset(),
    technician: { name: cutText(tech, REPORT_NAME_MAX), company: cutText(company, REPORT_NAME_MAX), logo: text(logo) },
    client: { computer: text(client.computer), id: text(target), os: text(client.os) },
    diagnostics: list(x.diagnostics).map((d) => ({ area: text(d.area), result: text(d.result), verdict: text(d.verdict), next: text(d.next) })),
    files: list(files).map((f) => ({ name: text(f.name), size: Math.max(0, Math.floor(Number(f.size)) || 0), dir: f.dir === "from_host" ? "from_host" : "to_host" })),
    sections: list(x.sections).map((s) => ({ title: text(s.title), head: texts(s.head), rows: (Array.isArray(s.rows) ? s.rows : []).map(texts),
      widths: (Array.isArray(s.widths) ? s.widths : []).filter((w) => typeof w === "number" && Number.isFinite(w)) })),
    session: {
      started_at: secs(startedAt),
      ended_at: secs(at.getTime()),
      viewer: text(tech),
      perm: { input: !!p.input, clipboard: !!p.clipboard, files: !!p.files, audio: !!p.audio },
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
