// Coming back after a restart of the remote computer. Once the host reported that a restart is being carried
// out and the session then ended, the page connects again at an interval: for a while after a restart the host
// lets this viewer back in without asking the person at the computer, so the attempt that finds the computer
// back is the reconnection itself. The watch ends when a connection goes live, when the host refuses, when the
// technician stops it, or when the restart's window has passed. Time is explicit (`tick(now)`); no DOM.

export const COMEBACK_WINDOW_MS = 900000;
export const COMEBACK_EVERY_MS = 5000;
const RESTARTS = new Set(["restart", "safe_mode"]);
const FINAL = new Set(["ended", "error"]);

// phase: "off"; "armed" (a restart runs, the session is still up); "waiting" (the session is over, the next
// attempt is due at `next`); "trying" (an attempt runs); "expired" (the window passed without the computer).
export function initialComeback() {
  return { phase: "off", action: null, since: null, next: null, attempts: 0 };
}

export function comebackWatch({ reconnect, changed }) {
  let s = initialComeback();
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const waiting = (now) => set({ phase: "waiting", next: now + COMEBACK_EVERY_MS });
  return {
    get state() {
      return s;
    },
    // The host's "power" answers: "executing" of a restart arms the watch, a later failure of it disarms it.
    power(m, now) {
      if (!m || m.t !== "power" || !RESTARTS.has(m.action)) return;
      if (m.state === "executing") set({ phase: "armed", action: m.action, since: now, next: null, attempts: 0 });
      else if ((m.state === "failed" || m.state === "denied") && s.phase === "armed") set(initialComeback());
    },
    // The connection's phase after each of its steps.
    conn(phase, now) {
      if (s.phase === "off") return;
      if (s.phase === "expired") {
        if (phase === "live") set(initialComeback());
        return;
      }
      if (phase === "live") {
        if (s.phase !== "armed") set(initialComeback());
      } else if (phase === "denied") {
        set(initialComeback());
      } else if (FINAL.has(phase)) {
        if (s.phase === "armed" || s.phase === "trying") waiting(now);
      } else if (s.phase === "waiting") {
        set({ phase: "trying", next: null });
      }
    },
    tick(now) {
      if (s.phase !== "waiting") return;
      if (now - s.since >= COMEBACK_WINDOW_MS) return set({ phase: "expired", next: null });
      if (now < s.next) return;
      set({ phase: "trying", next: null, attempts: s.attempts + 1 });
      reconnect();
    },
    // The technician gives up waiting; the ended card stays with its Reconnect.
    stop() {
      if (s.phase === "waiting" || s.phase === "expired") set(initialComeback());
    },
  };
}
