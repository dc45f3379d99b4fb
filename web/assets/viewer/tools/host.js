// The host's side of the Tools panel: the system overview as sections, the host settings a viewer may change,
// the answer to "ask for permanent access" and the session journal as a feed. Pure: no DOM, no window.
import { durationText, formatSize } from "../../lib/format.js";

const isStr = (v) => typeof v === "string";
const isNum = (v) => typeof v === "number" && Number.isFinite(v);
const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (isStr(v) && v.trim() ? v.trim() : null);

const number = (lang, v, digits) => new Intl.NumberFormat(lang, { maximumFractionDigits: digits }).format(v);

// One overview value in words by its kind.
export function overviewWords(t, kind, v) {
  if (!isNum(v)) return String(v);
  if (kind === "bytes") return formatSize(v, t.lang);
  if (kind === "pct") return `${number(t.lang, v, 1)} %`;
  if (kind === "mhz") return v >= 1000 ? `${number(t.lang, v / 1000, 2)} GHz` : `${number(t.lang, v, 0)} MHz`;
  if (kind === "secs") return durationText(t, v);
  if (kind === "celsius") return `${number(t.lang, v, 1)} °C`;
  return String(v);
}

// One section of the overview: a heading key and rows of [label key, value, kind], or a table of disks.
// Kinds: text, bytes, pct, mhz, secs, celsius. A value the host left null is not shown.
export function overviewSections(data) {
  if (!isObj(data)) return [];
  const pairs = (rows) => rows.filter(([, v]) => v !== null && v !== undefined && v !== "");
  const os = isObj(data.os) ? data.os : {};
  const cpu = isObj(data.cpu) ? data.cpu : {};
  const mem = isObj(data.memory) ? data.memory : {};
  const hw = isObj(data.hw) ? data.hw : {};
  const board = isObj(hw.board) ? hw.board : {};
  const bios = isObj(hw.bios) ? hw.bios : {};
  const num = (v) => (isNum(v) ? v : null);
  const out = [];
  out.push({ key: "os", rows: pairs([
    ["name", [text(os.name), text(os.version)].filter(Boolean).join(" ") || null, "text"],
    ["kernel", text(os.kernel), "text"],
    ["arch", text(os.arch), "text"],
    ["host", text(os.host), "text"],
    ["uptime", num(data.uptime_s), "secs"],
  ]) });
  out.push({ key: "cpu", rows: pairs([
    ["brand", text(cpu.brand), "text"],
    ["cores", num(cpu.cores), "text"],
    ["threads", num(cpu.threads), "text"],
    ["freq", num(cpu.freq_mhz), "mhz"],
    ["usage", num(cpu.usage_pct), "pct"],
  ]) });
  const total = num(mem.total);
  out.push({ key: "memory", rows: pairs([
    ["mem_total", total, "bytes"],
    ["mem_used", num(mem.used), "bytes"],
    ["swap_total", num(mem.swap_total), "bytes"],
    ["swap_used", num(mem.swap_used), "bytes"],
  ]) });
  const disks = (Array.isArray(data.disks) ? data.disks : []).filter(isObj).map((d) => ({
    mount: isStr(d.mount) ? d.mount : "",
    name: isStr(d.name) ? d.name : "",
    fs: isStr(d.fs) ? d.fs : "",
    total: num(d.total),
    free: num(d.free),
    kind: ["hdd", "ssd"].includes(d.kind) ? d.kind : "unknown",
    system: d.system === true,
    removable: d.removable === true,
  }));
  out.push({ key: "disks", disks });
  const temps = (Array.isArray(data.temps) ? data.temps : []).filter((s) => isObj(s) && isStr(s.label) && isNum(s.c));
  if (temps.length) out.push({ key: "temps", rows: temps.map((s) => [s.label, s.c, "celsius", true]) });
  const drives = (Array.isArray(hw.drives) ? hw.drives : []).filter(isObj);
  out.push({ key: "hw", rows: pairs([
    ["make", text(hw.make), "text"],
    ["model", text(hw.model), "text"],
    ["board", [text(board.make), text(board.model)].filter(Boolean).join(" ") || null, "text"],
    ["bios", [text(bios.make), text(bios.version), text(bios.date)].filter(Boolean).join(" ") || null, "text"],
    ...drives.map((d) => ["drive", [text(d.model), d.media === "HDD" ? "HDD" : "SSD", text(d.bus)].filter(Boolean).join(" · "),
      "text"]),
  ]) });
  return out.filter((s) => (s.rows ? s.rows.length : s.disks.length));
}

// The settings a viewer may change, with their kinds.
export const HOST_SETTINGS = [
  { key: "name", kind: "text" },
  { key: "keep_awake", kind: "bool" },
  { key: "record_auto", kind: "bool" },
  { key: "mask_passwords", kind: "bool" },
  { key: "allow_own_device_files", kind: "bool" },
];
// The host's refusals of a settings read or change ({"t":"error"} with these codes).
export const SETTINGS_ERRORS = ["not_own_device", "bad_setting", "local_only"];

export function readHostSettings(m) {
  if (!isObj(m) || !isObj(m.values)) return null;
  const values = {};
  for (const s of HOST_SETTINGS) {
    const v = m.values[s.key];
    if (s.kind === "text" ? isStr(v) : typeof v === "boolean") values[s.key] = v;
  }
  const changed = Array.isArray(m.changed) ? m.changed.filter(isStr) : [];
  return { values, changed };
}

// Only what the technician changed, and only valid values: the name trimmed and 1 to 64 characters without
// control characters. Null when nothing changed; {error: key} for an invalid value.
export function settingsPatch(values, form) {
  const set = {};
  for (const s of HOST_SETTINGS) {
    if (!Object.hasOwn(form, s.key)) continue;
    let v = form[s.key];
    if (s.kind === "text") {
      v = String(v ?? "").trim();
      // eslint-disable-next-line no-control-regex
      if (!v || [...v].length > 64 || /[\u0000-\u001f\u007f-\u009f]/.test(v)) return { error: s.key };
    } else {
      v = v === true;
    }
    if (values[s.key] !== v) set[s.key] = v;
  }
  return Object.keys(set).length ? { set } : null;
}

// The answer to "trust_request": granted, or refused with a reason the page knows ("other" for the rest).
const TRUST_REASONS = ["denied", "already_asked", "not_attended", "not_needed", "no_key", "unsupported"];
export function readTrustResult(m) {
  if (!isObj(m) || typeof m.ok !== "boolean") return null;
  if (m.ok) return { ok: true, reason: null };
  return { ok: false, reason: TRUST_REASONS.includes(m.reason) ? m.reason : "other" };
}

// The journal's entries as feed lines: the time (milliseconds or seconds, as the entry has it), its kind and the
// entry itself, said in words when shown. At most `max` lines are kept, the newest.
export const FEED_MAX = 500;
export function feedLines(entries, max = FEED_MAX) {
  const out = [];
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!isObj(e) || !isStr(e.k)) continue;
    const at = isNum(e.t) ? (e.t > 1e11 ? e.t : e.t * 1000) : null;
    out.push({ at, kind: e.k.slice(0, 64), entry: e });
  }
  return out.slice(-max);
}
