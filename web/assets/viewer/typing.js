// Typing on the remote computer: a text typed key by key with the host's progress and Stop, the same text put
// in as text input, Ctrl+Alt+Del when the host can send it, and the host's report of a focused text field that
// offers the typing. No DOM.

export const TYPE_TEXT_MAX = 2000;
const TYPE_STATES = ["typing", "busy", "done", "stopped", "empty", "too_long"];

// Characters as the host counts them (code points).
export const textLength = (text) => [...text].length;

export function readTypeKeys(m) {
  if (!TYPE_STATES.includes(m.state)) return null;
  const n = Number.isInteger(m.n) && m.n >= 0 ? m.n : 0;
  return { state: m.state, n, reason: m.state === "stopped" && typeof m.reason === "string" ? m.reason.slice(0, 32) : null };
}

export function initialTyping() {
  return { open: false, offered: false, phase: "idle", total: 0, n: 0, reason: null, cad: false, focus: false, sentText: false };
}

export function typingController({ sendControl, changed }) {
  let s = initialTyping();
  let draft = "";
  let watching = false;
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const fits = (text) => text.length > 0 && textLength(text) <= TYPE_TEXT_MAX;
  return {
    get state() {
      return s;
    },
    get draft() {
      return draft;
    },
    // Typing is offered while the session may control the computer; the focus reports are asked for then.
    perm(p) {
      const offered = !!(p && p.input);
      if (offered && !watching) sendControl({ t: "text_focus_watch", on: true });
      watching = offered;
      set({ offered, open: offered && s.open, focus: offered && s.focus });
    },
    control(m) {
      switch (m.t) {
        case "type_keys": {
          const r = readTypeKeys(m);
          if (!r) return true;
          if (r.state === "typing") set({ phase: "typing", total: r.n, n: 0, reason: null });
          else set({ phase: r.state, n: r.n, reason: r.reason });
          return true;
        }
        case "host_state":
          set({ cad: m.cad === true });
          return true;
        case "text_focus":
          set({ focus: m.on === true && s.offered });
          return true;
        default:
          return false;
      }
    },
    toggle(open = !s.open) {
      set({ open: open && s.offered });
    },
    edit(text) {
      draft = text;
    },
    // Key by key; false when nothing was sent (typing already runs, the text is empty or too long).
    typeKeys(text = draft) {
      if (!s.offered || s.phase === "typing" || s.phase === "sent" || !text) return false;
      draft = text;
      if (!fits(text)) {
        set({ phase: "too_long" });
        return false;
      }
      set({ phase: "sent", total: textLength(text), n: 0, reason: null });
      sendControl({ t: "type_keys", text });
      return true;
    },
    // As text input, in one message; the host gives no answer.
    insert(text = draft) {
      if (!s.offered || !text) return false;
      draft = text;
      if (!fits(text)) {
        set({ phase: "too_long" });
        return false;
      }
      sendControl({ t: "txt", text });
      set({ sentText: true });
      return true;
    },
    stop() {
      if (s.phase === "typing" || s.phase === "sent") sendControl({ t: "type_keys_stop" });
    },
    cad() {
      if (s.offered && s.cad) sendControl({ t: "cad" });
    },
    lost() {
      watching = false;
      s = { ...initialTyping(), phase: s.phase === "typing" || s.phase === "sent" ? "idle" : s.phase, n: s.n, total: s.total };
      changed();
    },
  };
}
