// Power actions on the remote computer: which the host offers, the technician's confirmation before anything is
// sent, the host's answers, and "lock when the session ends" with the host's confirmation. No DOM.

export const POWER_ACTIONS = ["restart", "shutdown", "sleep", "hibernate", "lock", "safe_mode"];
const POWER_STATES = ["awaiting_host", "executing", "failed", "denied"];

// The actions the host offers to a session that may control it, in menu order.
export function powerActions(features, perm) {
  if (!perm || !perm.input || !features.includes("power")) return [];
  return POWER_ACTIONS.filter((a) => (a === "hibernate" ? features.includes("power_hibernate")
    : a === "safe_mode" ? features.includes("power_safe_mode") : true));
}

export function readPowerMsg(m) {
  if (!POWER_ACTIONS.includes(m.action) || !POWER_STATES.includes(m.state)) return null;
  return { action: m.action, state: m.state, reason: typeof m.reason === "string" ? m.reason.slice(0, 64) : null };
}

export function initialPower() {
  return { menu: false, actions: [], lockAfterOffered: false, confirm: null, answers: {}, lockAfter: null, lockAsked: null };
}

export function powerController({ sendControl, changed }) {
  let s = initialPower();
  let features = [];
  let perm = null;
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const offer = () => set({
    actions: powerActions(features, perm),
    lockAfterOffered: !!(perm && perm.input && features.includes("lock_after")),
  });
  return {
    get state() {
      return s;
    },
    caps(msg) {
      features = msg.features;
      offer();
    },
    perm(p) {
      perm = p;
      offer();
    },
    control(m) {
      if (m.t === "power") {
        const r = readPowerMsg(m);
        if (r) set({ answers: { ...s.answers, [r.action]: { state: r.state, reason: r.reason } } });
        return true;
      }
      if (m.t === "lock_after") {
        if (typeof m.on === "boolean") set({ lockAfter: m.on, lockAsked: null });
        return true;
      }
      return false;
    },
    toggle(menu = !s.menu) {
      set({ menu, confirm: menu ? s.confirm : null });
    },
    // An action waits for the technician's confirmation, which names the remote computer.
    ask(action) {
      if (s.actions.includes(action)) set({ confirm: action });
    },
    confirm(yes) {
      const action = s.confirm;
      if (!action) return;
      if (!yes || !s.actions.includes(action)) return set({ confirm: null });
      set({ confirm: null, answers: { ...s.answers, [action]: { state: "sent", reason: null } } });
      sendControl({ t: "power", action });
    },
    lockAfter(on) {
      if (!s.lockAfterOffered) return;
      set({ lockAsked: on });
      sendControl({ t: "lock_after", on });
    },
    lost() {
      s = { ...initialPower(), answers: s.answers };
      features = [];
      perm = null;
      changed();
    },
  };
}
