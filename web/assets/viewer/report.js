// The service report of a live session as the native renderer reads it: the technician's texts, the session's
// facts and the screenshots taken in it. Every field is written with its kind, never null.

export const REPORT_FIELDS = ["problem", "note", "recommendations", "summary"];
export const REPORT_SHOTS_MAX = 8;

const two = (n) => String(n).padStart(2, "0");
const stamp = (d) => `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}`;
const secs = (ms) => Math.floor(Number(ms) / 1000) || 0;
const text = (v) => (typeof v === "string" ? v : "");

export function reportDocument({ lang, target, tech, startedAt, now, perm, fields, shots }) {
  const at = now instanceof Date ? now : new Date(now);
  const p = perm || {};
  return {
    lang: lang === "pl" ? "pl" : "en",
    number: stamp(at),
    created_at: secs(at.getTime()),
    utc_offset_min: -at.getTimezoneOffset(),
    technician: { name: text(tech) },
    client: { id: text(target) },
    session: {
      started_at: secs(startedAt),
      ended_at: secs(at.getTime()),
      viewer: text(tech),
      perm: { input: !!p.input, clipboard: !!p.clipboard, files: !!p.files, audio: !!p.audio },
    },
    ...Object.fromEntries(REPORT_FIELDS.map((k) => [k, text(fields && fields[k])])),
    screenshots: (shots || []).slice(-REPORT_SHOTS_MAX).map((s) => ({ image: s.image, caption: text(s.caption), at: secs(s.at) })),
  };
}

// "Raport-731604258-20251204-0930.pdf".
export function reportName(target, now = new Date()) {
  const who = String(target ?? "").replace(/[^A-Za-z0-9._-]/g, "").replace(/^\.+/, "").slice(0, 40);
  return `Raport-${who ? who + "-" : ""}${stamp(now)}.pdf`;
}
