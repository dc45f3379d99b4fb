// Reading the host's control texts: each text becomes a message of the page's own, or null when it is not JSON,
// has no string "t", names a kind the page does not handle, or fails the checks below.

import { PANEL_KINDS, moreReaders } from "./hostkinds.js";

const RESUME_CAP_S = 604800;
const PNG_MAX = 2000000;
const BASE64 = /^[A-Za-z0-9+/=]*$/;
const isNum = (v) => typeof v === "number" && Number.isFinite(v);
const isStr = (v) => typeof v === "string";
const strList = (v, max = Infinity) => (Array.isArray(v) ? v.filter(isStr).slice(0, max) : []);

export function readPerm(p) {
  const o = p && typeof p === "object" ? p : {};
  const perm = {
    input: o.input === true,
    clipboard: o.clipboard === true,
    files: o.files === true,
    audio: o.audio === true,
    restart: o.restart === true,
  };
  for (const key of ["files_from_host", "recording", "draw"]) {
    if (typeof o[key] === "boolean") perm[key] = o[key];
  }
  return perm;
}

export function readScreens(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((s) => s && typeof s === "object" && isNum(s.id))
    .map((s) => ({
      id: s.id,
      w: isNum(s.w) ? s.w : 0,
      h: isNum(s.h) ? s.h : 0,
      name: isStr(s.name) ? s.name : `#${s.id + 1}`,
      builtin: s.builtin === true,
      primary: s.primary === true,
    }));
}

const readers = {
  ...moreReaders,
  waiting: (m) => (isStr(m.reason) ? { t: "waiting", reason: m.reason } : { t: "waiting" }),
  auth_ok: (m) => {
    const out = { t: "auth_ok", perm: readPerm(m.perm), screens: readScreens(m.screens), active: isNum(m.active) ? m.active : 0 };
    if (isStr(m.pake_confirm)) out.pake_confirm = m.pake_confirm;
    if (isNum(m.resume_s) && m.resume_s > 0) out.resume_s = Math.min(m.resume_s, RESUME_CAP_S);
    return out;
  },
  auth_denied: (m) => ({ t: "auth_denied", reason: isStr(m.reason) ? m.reason : "rejected" }),
  perm: (m) => ({ t: "perm", perm: readPerm(m.perm) }),
  displays: (m) => ({
    t: "displays",
    screens: readScreens(m.screens),
    active: isNum(m.active) ? m.active : null,
    all: m.all === true,
    all_supported: m.all_supported === true,
  }),
  bye: (m) => ({ t: "bye", reason: isStr(m.reason) ? m.reason : "closed" }),
  error: (m) => ({ t: "error", code: isStr(m.code) ? m.code : "", msg: isStr(m.msg) ? m.msg : "" }),
  chat: (m) => (isStr(m.text) ? { t: "chat", text: m.text } : null),
  caps: (m) => ({
    t: "caps",
    v: isNum(m.v) ? m.v : 0,
    features: strList(m.features),
    modules: strList(m.modules),
    tools: strList(m.tools),
    console_shells: strList(m.console_shells, 8),
  }),
  idle: (m) => {
    if (m.left_secs === null || m.left_secs === undefined) return { t: "idle", left_secs: null };
    if (!isNum(m.left_secs)) return null;
    return { t: "idle", left_secs: Math.max(0, Math.floor(m.left_secs)) };
  },
  session_limit: (m) => (isNum(m.left_secs) ? { t: "session_limit", left_secs: Math.max(0, Math.floor(m.left_secs)) } : null),
  cursor: (m) => ({ t: "cursor", id: isStr(m.id) && m.id.length <= 64 ? m.id : null }),
  cursor_shape: (m) => {
    if (!isStr(m.id) || m.id.length > 64 || !isStr(m.png) || m.png.length > PNG_MAX || !BASE64.test(m.png)) return null;
    const out = { t: "cursor_shape", id: m.id, png: m.png };
    for (const k of ["w", "h", "hx", "hy", "sw", "sh"]) out[k] = isNum(m[k]) ? Math.min(1024, Math.max(0, Math.round(m[k]))) : 0;
    return out;
  },
  cursor_pos: (m) =>
    isNum(m.x) && isNum(m.y) ? { t: "cursor_pos", x: Math.min(1, Math.max(0, m.x)), y: Math.min(1, Math.max(0, m.y)) } : null,
  host_state: (m) => ({ t: "host_state", state: isStr(m.state) ? m.state : "normal", cad: m.cad === true }),
  input_blocked: (m) => ({ t: "input_blocked", reason: isStr(m.reason) ? m.reason : "own_window" }),
  text_focus: (m) => ({ t: "text_focus", on: m.on === true }),
  updating: () => ({ t: "updating" }),
  // The answer to the viewer's "recording"; a refusal without a reason counts as "denied".
  recording: (m) => {
    if (typeof m.on !== "boolean" || typeof m.accepted !== "boolean") return null;
    return { t: "recording", on: m.on, accepted: m.accepted, reason: isStr(m.reason) ? m.reason : null };
  },
  // The host's once-a-second link report: kept as it came, only its object form is checked.
  stats: (m) => ({ ...m }),
  // The host's password-exchange opening: handed to the native answer unchanged.
  pake: (m) => ({ t: "pake", params: m }),
};

// Texts whose kind belongs to a transfer or the journal: routed before reading (later pages handle them).
export function routeOf(tag) {
  if (tag.startsWith("xfer") || tag.startsWith("files_") || tag.startsWith("fm_")) return "transfer";
  if (tag === "journal") return "journal";
  return "control";
}

// Whether the page reads this kind at all (by its own reader, its panel's or its route); an unknown kind is logged.
export function knownKind(tag) {
  return Object.hasOwn(readers, tag) || PANEL_KINDS.has(tag) || routeOf(tag) !== "control";
}

export function readHostMsg(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (!m || typeof m !== "object" || Array.isArray(m) || !isStr(m.t)) return null;
  const read = Object.hasOwn(readers, m.t) ? readers[m.t] : null;
  return read ? read(m) : null;
}

