// Privacy at the remote computer: the masked areas the host reports (covered boxes over the picture, with a
// button closing a password page's tab where the host names one) and the request to blank the computer's screen
// (privacy mode) with the host's answers. No DOM.

export const PRIVACY_RECTS_MAX = 64;
const MODE_STATES = ["awaiting_host", "on", "off", "failed", "denied"];

const unit = (v) => typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 1;
const tabId = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

// The host's masked areas: only rectangles of four numbers from 0 to 1, at most 64; each keeps the entries of the
// other lists at its own position.
export function readPrivacy(m) {
  const rects = Array.isArray(m.rects) ? m.rects : [];
  const at = (list, i) => (Array.isArray(list) ? list[i] : undefined);
  const groups = Array.isArray(m.groups) && m.groups.length === rects.length;
  const out = [];
  rects.forEach((r, i) => {
    if (out.length >= PRIVACY_RECTS_MAX || !Array.isArray(r) || r.length !== 4 || !r.every(unit)) return;
    out.push({
      x: r[0], y: r[1], w: r[2], h: r[3],
      manual: at(m.manual, i) === true,
      tab: tabId(at(m.tabs, i)),
      group: groups ? tabId(m.groups[i]) : 0,
      finance: at(m.finance, i) === true,
    });
  });
  return out;
}

export function initialPrivacy() {
  return { offered: false, boxes: [], mode: null, reason: null, asked: null, closing: [] };
}

export function privacyController({ sendControl, changed }) {
  let s = initialPrivacy();
  let features = [];
  let perm = null;
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  return {
    get state() {
      return s;
    },
    caps(msg) {
      features = msg.features;
      set({ offered: features.includes("privacy_mode") });
    },
    perm(p) {
      perm = p;
    },
    control(m) {
      if (m.t === "privacy") {
        const boxes = readPrivacy(m);
        set({ boxes, closing: s.closing.filter((id) => boxes.some((b) => b.tab === id)) });
        return true;
      }
      if (m.t === "privacy_mode") {
        if (!MODE_STATES.includes(m.state)) return true;
        set({ mode: m.state, reason: typeof m.reason === "string" ? m.reason.slice(0, 64) : null, asked: null });
        return true;
      }
      return false;
    },
    // Privacy mode on or off; the host answers "unsupported" where it cannot blank the screen.
    mode(on) {
      sendControl({ t: "privacy_mode", on });
      set({ asked: on, reason: null });
    },
    // Closes the tab shown in a masked box; only a tab the host named, and only once while it is still shown.
    close(tab) {
      if (!tab || !(perm && perm.input) || s.closing.includes(tab) || !s.boxes.some((b) => b.tab === tab)) return;
      sendControl({ t: "privacy_close", id: tab });
      set({ closing: [...s.closing, tab] });
    },
    lost() {
      s = { ...initialPrivacy(), mode: s.mode === "on" ? null : s.mode, reason: s.reason };
      features = [];
      perm = null;
      changed();
    },
  };
}
