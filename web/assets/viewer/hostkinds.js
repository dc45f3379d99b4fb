// Readers of the host's control kinds beyond the session's own: sound, voice, camera, wallpaper, the host's
// notices, and the console, power, privacy and display answers. Each returns the page's message or null.

const isNum = (v) => typeof v === "number" && Number.isFinite(v);
const isInt = (v) => Number.isInteger(v);
const isStr = (v) => typeof v === "string";
const cut = (v, n) => (isStr(v) ? v.slice(0, n) : null);
const unit = (v) => isNum(v) && v >= 0 && v <= 1;

export const CAMERA_STATES = ["awaiting_host", "on", "off", "denied", "failed"];
export const SPEAKER_STATES = ["off", "on", "muted", "no_device"];
export const MIC_STATES = ["off", "asking", "on", "denied", "timeout", "stopped", "no_device", "unsupported"];
export const POWER_ACTIONS = ["restart", "shutdown", "sleep", "hibernate", "lock", "safe_mode"];
export const CAMERA_JPEG_MAX = 70000;
export const PRIVACY_RECTS_MAX = 64;
export const HIDDEN_MAX = 32;

export const moreReaders = {
  audio_state: (m) => (typeof m.on === "boolean" ? { t: "audio_state", on: m.on, reason: cut(m.reason, 32) } : null),
  camera_state: (m) =>
    CAMERA_STATES.includes(m.state) ? { t: "camera_state", state: m.state, reason: cut(m.reason, 32) } : null,
  camera_frame: (m) =>
    isInt(m.seq) && m.seq > 0 && isStr(m.jpeg) && m.jpeg.length <= CAMERA_JPEG_MAX
      ? { t: "camera_frame", seq: m.seq, jpeg: m.jpeg }
      : null,
  voice_state: (m) => {
    const speaker = SPEAKER_STATES.includes(m.speaker) ? m.speaker : "on";
    const mic = MIC_STATES.includes(m.mic) ? m.mic : "off";
    const why = mic === "stopped" && m.why === "session_changed" ? "session_changed" : null;
    return { t: "voice_state", speaker, mic, why };
  },
  wallpaper: (m) => ({ t: "wallpaper", hidden: m.hidden === true, auto: m.auto === true }),
  host_recording: (m) => ({ t: "host_recording", on: m.on === true }),
  hidden_windows: (m) => ({
    t: "hidden_windows",
    items: (Array.isArray(m.items) ? m.items : [])
      .filter((i) => i && typeof i === "object" && unit(i.x) && unit(i.y) && unit(i.w) && unit(i.h) && i.w > 0 && i.h > 0)
      .slice(0, HIDDEN_MAX)
      .map((i) => ({ x: i.x, y: i.y, w: i.w, h: i.h, app: (isStr(i.app) ? i.app.slice(0, 64) : "") || "?" })),
  }),
  power: (m) =>
    POWER_ACTIONS.includes(m.action)
      ? { t: "power", action: m.action, state: isStr(m.state) ? m.state : "", reason: cut(m.reason, 64) }
      : null,
  lock_after: (m) => ({ t: "lock_after", on: m.on === true }),
  privacy_mode: (m) => (isStr(m.state) ? { t: "privacy_mode", state: m.state, reason: cut(m.reason, 64) } : null),
  privacy: (m) => {
    const rects = Array.isArray(m.rects) ? m.rects : [];
    const kept = [];
    rects.forEach((r, i) => {
      if (kept.length < PRIVACY_RECTS_MAX && Array.isArray(r) && r.length === 4 && r.every(unit)) kept.push(i);
    });
    const at = (list, i) => (Array.isArray(list) ? list[i] : undefined);
    const id = (v) => (isInt(v) && v > 0 ? v : 0);
    const groups = Array.isArray(m.groups) && m.groups.length === rects.length;
    return {
      t: "privacy",
      rects: kept.map((i) => rects[i]),
      manual: kept.map((i) => at(m.manual, i) === true),
      tabs: kept.map((i) => id(at(m.tabs, i))),
      groups: groups ? kept.map((i) => id(m.groups[i])) : null,
      finance: kept.map((i) => at(m.finance, i) === true),
    };
  },
  resize: (m) => {
    const n = (v) => (isInt(v) && v >= 0 ? v : 0);
    return { t: "resize", w: n(m.w), h: n(m.h), original_w: n(m.original_w), original_h: n(m.original_h), changed: m.changed === true };
  },
  console: (m) =>
    isInt(m.id) && isStr(m.state)
      ? { t: "console", id: m.id, state: m.state, reason: cut(m.reason, 64), shell: cut(m.shell, 64), elevated: m.elevated === true }
      : null,
  console_window: (m) =>
    m.state === "opened" || m.state === "failed"
      ? { t: "console_window", state: m.state, reason: cut(m.reason, 64), shell: cut(m.shell, 64) }
      : null,
  console_out: (m) =>
    isInt(m.id) && isInt(m.seq) && isStr(m.data) ? { t: "console_out", id: m.id, seq: m.seq, data: m.data } : null,
  console_exit: (m) =>
    isInt(m.id) && isInt(m.seq)
      ? {
        t: "console_exit",
        id: m.id,
        seq: m.seq,
        code: isInt(m.code) ? m.code : null,
        cwd: isStr(m.cwd) ? m.cwd : null,
        truncated: m.truncated === true,
        timeout: m.timeout === true,
        cancelled: m.cancelled === true,
        error: cut(m.error, 64),
      }
      : null,
  bitlocker_key_state: (m) =>
    isInt(m.id) && isStr(m.state)
      ? { t: "bitlocker_key_state", id: m.id, drive: cut(m.drive, 4) ?? "", state: m.state.slice(0, 32),
        backed_up: typeof m.backed_up === "boolean" ? m.backed_up : null }
      : null,
  bitlocker_key_value: (m) =>
    isInt(m.id) && Array.isArray(m.keys)
      ? {
        t: "bitlocker_key_value",
        id: m.id,
        drive: cut(m.drive, 4) ?? "",
        keys: m.keys.filter((k) => k && isStr(k.id) && isStr(k.key)).map((k) => ({ id: k.id.slice(0, 40), key: k.key.slice(0, 64) })),
      }
      : null,
};

// Kinds that their panel reads itself before the general reading (the clipboard's and the tools panel's).
export const PANEL_KINDS = new Set(["clip", "clip_policy", "module_progress", "module_result", "module_error", "diag_report"]);
