// A session journal's entry as a sentence a person reads: what happened, with its details in words (permissions
// by name, yes and no, sizes and lengths with their units). Member names, ids and JSON never reach the page;
// texts that came from the session (window titles, commands, file names) are handed on as plain text.
import { endReasonText } from "./errors.js";
import { durationText, formatSize } from "./format.js";

const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const cut = (s, n = 200) => (s.length > n ? s.slice(0, n - 1) + "…" : s);
const PERMS = ["input", "clipboard", "files", "files_from_host", "audio", "restart", "diag", "recording", "modules", "draw",
  "files_browse"];

// The permissions a record grants, by name; "none" when it grants none.
export function permWords(t, perm) {
  const on = isObj(perm) ? PERMS.filter((p) => perm[p] === true) : [];
  return on.length ? on.map((p) => t(`acc.p.${p}`)).join(", ") : t("hist.ev.perm_none");
}

const toolName = (t, id) => (t.has(`viewer.tools.m.${id}`) ? t(`viewer.tools.m.${id}`) : t("hist.ev.a_tool"));
const stateWords = (t, s) => (t.has(`hist.ev.state.${s}`) ? t(`hist.ev.state.${s}`) : t("hist.ev.state.other"));
const names = (list) => (Array.isArray(list) ? list : [])
  .map((f) => (Array.isArray(f) ? f[0] : typeof f === "string" ? f : isObj(f) ? f.name || f.path : ""))
  .filter((f) => typeof f === "string" && f !== "").map((f) => f.split("/").pop() || f);

function transferSentence(t, e, lang) {
  const op = str(e.op);
  if (op) {
    const paths = names(e.paths || (e.path ? [e.path] : []));
    if (e.error) return t("hist.ev.fm_refused", { files: paths.join(", ") || t("dr.tr_files_unnamed") });
    const key = { rename: "dr.tr_rename", mkdir: "dr.tr_mkdir", delete: "dr.tr_delete", browse: "dr.tr_browse" }[op] || "dr.tr_change";
    return t(key, { from: paths[0] ?? "", to: names([e.to])[0] ?? str(e.to), path: str(e.path), files: paths.join(", ") });
  }
  const dir = str(e.dir || e.direction);
  const kind = str(e.kind);
  if (kind === "text") return t(`dr.tr_text_${dir === "from_host" ? "from_host" : "to_host"}`, { count: num(e.total) });
  if (kind === "image") return t(`dr.tr_image_${dir === "from_host" ? "from_host" : "to_host"}`, { size: formatSize(num(e.total), lang) });
  const files = names(e.files).join(", ") || t("dr.tr_files_unnamed");
  const what = t(dir === "from_host" ? "dr.tr_from_host" : "dr.tr_to_host", { files });
  const state = str(e.state);
  const said = state === "start" ? t("hist.ev.state.started")
    : state.startsWith("saved_") ? t("dr.tr_state.saved", { folder: state.slice(6) }) : stateWords(t, state);
  const size = num(e.total) > 0 ? ` (${formatSize(num(e.total), lang)})` : "";
  return `${what}${size}: ${said}`;
}

const BUILDERS = {
  start: (t) => t("hist.ev.start"),
  end: (t, e) => {
    const reason = endReasonText(t, e.reason);
    const secs = typeof e.duration_s === "number" ? e.duration_s : null;
    return secs === null ? reason : t("hist.ev.end_after", { duration: durationText(t, secs), reason });
  },
  authorized: (t, e) => t("hist.ev.authorized", { perms: permWords(t, e.perm) }),
  perm: (t, e) => t("hist.ev.perm", { perms: permWords(t, e.perm) }),
  consent: (t, e) => {
    if (str(e.decision) !== "granted") return t("hist.ev.consent_denied", { reason: endReasonText(t, e.reason) });
    const how = /^[a-z_]+$/.test(str(e.access)) && t.has(`hist.ev.access.${e.access}`) ? t(`hist.ev.access.${e.access}`) : null;
    return how ? t("hist.ev.consent_granted_how", { how, perms: permWords(t, e.perm) })
      : t("hist.ev.consent_granted", { perms: permWords(t, e.perm) });
  },
  control: (t, e) => t(e.on === true ? "hist.ev.control_on" : "hist.ev.control_off"),
  clipboard: (t, e) => t(`dr.tr_text_${str(e.dir) === "from_host" ? "from_host" : "to_host"}`, { count: num(e.chars) }),
  transfer: transferSentence,
  recording: (t, e) => {
    const files = names(e.files);
    if (files.length) return t("hist.ev.recording_files", { files: files.join(", ") });
    return t(e.on === false ? "hist.ev.recording_off" : "hist.ev.recording_on");
  },
  recording_gap: (t, e) => t(str(e.state) === "ended" ? "hist.ev.recording_gap_end"
    : str(e.reason) === "no_space" ? "hist.ev.recording_gap_full" : "hist.ev.recording_gap"),
  report: (t, e) => (str(e.problem) ? t("hist.ev.report_problem", { problem: cut(str(e.problem)) }) : t("hist.ev.report")),
  console: (t, e) => (str(e.action) === "denied" ? t("hist.ev.console_denied")
    : t(e.elevated === true ? "hist.ev.console_admin" : "hist.ev.console")),
  console_cmd: (t, e) => (e.cmd_omitted === true ? t("hist.ev.console_cmd_omitted") : t("hist.ev.console_cmd", { cmd: cut(str(e.cmd)) })),
  console_exit: (t, e) => (e.cancelled === true ? t("hist.ev.console_stopped") : e.timeout === true ? t("hist.ev.console_timeout")
    : typeof e.code === "number" ? t(e.code === 0 ? "hist.ev.console_ok" : "hist.ev.console_exit", { code: e.code })
      : t("hist.ev.console_failed")),
  module: (t, e) => t("hist.ev.module", { tool: toolName(t, str(e.module)) }),
  module_result: (t, e) => t("hist.ev.module_result", { tool: toolName(t, str(e.module)), state: stateWords(t, str(e.state)) }),
  tool: (t, e) => t("hist.ev.module_result", { tool: toolName(t, str(e.module)), state: stateWords(t, str(e.result || e.state)) }),
  diag: (t) => t("hist.ev.diag"),
  type_keys: (t, e) => t("hist.ev.type_keys", { count: num(e.n) }),
  power: (t, e) => t("hist.ev.power", {
    action: t.has(`viewer.power.a.${str(e.action)}`) ? t(`viewer.power.a.${str(e.action)}`) : t("hist.ev.a_power") }),
  lock_after: (t, e) => t(e.on === true ? "hist.ev.lock_after_on" : "hist.ev.lock_after_off"),
  screen: (t, e) => (typeof e.id === "number" ? t("hist.ev.screen", { n: e.id + 1 }) : t("hist.ev.screen_all")),
  stream: (t, e) => (num(e.w) && num(e.h) ? t("hist.ev.stream", { w: num(e.w), h: num(e.h) }) : t("hist.ev.stream_any")),
  display_mode: (t) => t("hist.ev.display_mode"),
  cursor_mode: (t) => t("hist.ev.cursor_mode"),
  route: (t, e) => t(e.relay === true ? "hist.ev.route_relay" : "hist.ev.route_direct") +
    (str(e.dtls_cipher) ? " " + t("hist.ev.encrypted") : ""),
  connected: (t, e) => {
    const r = isObj(e.route) ? e.route : {};
    return t(r.relay === true ? "hist.ev.connected_relay" : "hist.ev.connected_direct") +
      (str(r.dtls_cipher) ? " " + t("hist.ev.encrypted") : "");
  },
  host_state: (t, e) => t(str(e.state) === "locked" ? "hist.ev.host_locked" : "hist.ev.host_unlocked"),
  privacy_manual: (t, e) => t(e.on === false ? "hist.ev.privacy_manual_off" : "hist.ev.privacy_manual_on",
    { app: cut(str(e.app)) || t("hist.unknown") }),
  reconnect: (t) => t("hist.ev.reconnect"),
  resumed: (t) => t("hist.ev.resumed"),
  bitlocker_key: (t) => t("hist.ev.bitlocker_key"),
  voice: (t, e) => t(e.talk === false ? "hist.ev.voice_off" : "hist.ev.voice_on"),
  voice_mic: (t, e) => t(e.allowed === true ? "hist.ev.mic_allowed" : e.stopped === true ? "hist.ev.mic_stopped" : "hist.ev.mic_refused"),
  camera: (t, e) => t(e.on === true ? "hist.ev.camera_on" : "hist.ev.camera_off"),
  privacy: (t, e) => t("hist.ev.privacy", { app: cut(str(e.app) || names(e.apps).join(", ")) }),
  privacy_end: (t, e) => t("hist.ev.privacy_end", { app: cut(str(e.app)) }),
  privacy_mode: (t, e) => t(e.on === false ? "hist.ev.privacy_mode_off" : "hist.ev.privacy_mode_on"),
  finance: (t, e) => t("hist.ev.finance", { site: cut(str(e.site)) }),
  finance_end: (t, e) => t("hist.ev.finance_end", { site: cut(str(e.site)) }),
  finance_shown: (t, e) => t("hist.ev.finance_shown", { site: cut(str(e.site)) }),
  activity: (t, e) => t("hist.ev.activity", { clicks: num(e.clicks), keys: num(e.keys), scrolls: num(e.scrolls),
    chat: num(e.chat_in) + num(e.chat_out) }),
  window: (t, e) => t("hist.ev.window", { app: cut(str(e.app) || t("hist.unknown"), 80), title: cut(str(e.title), 120) }),
  cap: (t) => t("hist.ev.cap"),
  summarized: (t, e) => (typeof e.duration_s === "number" ? t("hist.ev.summarized_after", { duration: durationText(t, e.duration_s) })
    : t("hist.ev.summarized")),
};

// {kind: the entry's name in words, text: its sentence}.
export function journalSentence(t, e, lang = t.lang || "pl") {
  const kind = str(e && e.k);
  const build = Object.prototype.hasOwnProperty.call(BUILDERS, kind) ? BUILDERS[kind] : null;
  let text = t("hist.ev.other");
  try {
    if (build) text = build(t, isObj(e) ? e : {}, lang);
  } catch {
    // A malformed entry still reads as an event of its kind.
  }
  return { kind: t.has(`hist.k_${kind}`) ? t(`hist.k_${kind}`) : t("hist.k_other"), text };
}
