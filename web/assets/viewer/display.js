// The remote screen's resolution fitted to the viewer's picture area: offered when the host can change it and the
// session may control the computer; requests spaced out and stopped when they come too fast; the host's "resize"
// notice. Also asks for the host's screen list once. No DOM; the page gives the clock and the timers.

export const RESIZE_DELAY_MS = 1000;
export const RESIZE_GAP_MS = 4000;
export const RESIZE_BURST = 4;
export const RESIZE_WINDOW_MS = 10000;

const dim = (v) => Number.isInteger(v) && v >= 0 && v <= 65535;

export function readResize(m) {
  if (![m.w, m.h, m.original_w, m.original_h].every(dim) || typeof m.changed !== "boolean") return null;
  return { w: m.w, h: m.h, original_w: m.original_w, original_h: m.original_h, changed: m.changed };
}

export function initialDisplay() {
  return { offered: false, fit: false, stopped: false, notice: null };
}

export function displayController({ sendControl, changed, now = () => Date.now(), setTimer = setTimeout, clearTimer = clearTimeout }) {
  let s = initialDisplay();
  let features = [];
  let perm = null;
  let asked = false;
  let size = null;
  let lastSent = null;
  let lastAt = -Infinity;
  let recent = [];
  let timer = null;
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const offer = () => {
    const offered = features.includes("resize") && !!(perm && perm.input);
    if (!offered && s.fit) stopFit(false);
    set({ offered });
  };
  // Every request counts, the restoring ones too; true when there were too many of late.
  function tooMany(at) {
    recent = [...recent.filter((t) => at - t < RESIZE_WINDOW_MS), at];
    return recent.length > RESIZE_BURST;
  }
  function stopFit(burst) {
    clearTimer(timer);
    timer = null;
    lastSent = null;
    const over = !burst && tooMany(now());
    sendControl({ t: "resize_request", restore: true });
    set({ fit: false, stopped: s.stopped || burst || over });
  }
  function fire() {
    timer = null;
    if (!s.fit || !size || (lastSent && lastSent.w === size.w && lastSent.h === size.h)) return;
    const at = now();
    if (tooMany(at)) return stopFit(true);
    lastSent = size;
    lastAt = at;
    sendControl({ t: "resize_request", w: size.w, h: size.h });
  }
  function schedule() {
    if (!s.fit || timer !== null || !size || (lastSent && lastSent.w === size.w && lastSent.h === size.h)) return;
    const at = now();
    const wait = Math.max(RESIZE_DELAY_MS, lastAt + RESIZE_GAP_MS - at);
    timer = setTimer(fire, wait);
  }
  return {
    get state() {
      return s;
    },
    caps(msg) {
      features = msg.features;
      if (!asked && features.includes("displays")) {
        asked = true;
        sendControl({ t: "displays" });
      }
      offer();
    },
    perm(p) {
      perm = p;
      offer();
    },
    control(m) {
      if (m.t !== "resize") return false;
      const r = readResize(m);
      if (r) set({ notice: r });
      return true;
    },
    // The picture area's size in device pixels, whenever it changes.
    size(w, h) {
      const next = { w: Math.round(w), h: Math.round(h) };
      if (next.w <= 0 || next.h <= 0) return;
      size = next;
      schedule();
    },
    fit(on) {
      if (on === s.fit || (on && (!s.offered || s.stopped))) return;
      if (!on) return stopFit(false);
      set({ fit: true });
      schedule();
    },
    lost() {
      clearTimer(timer);
      timer = null;
      asked = false;
      lastSent = null;
      lastAt = -Infinity;
      recent = [];
      features = [];
      perm = null;
      s = { ...initialDisplay(), notice: s.notice };
      changed();
    },
  };
}
