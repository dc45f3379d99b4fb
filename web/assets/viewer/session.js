// The connection's course as a pure state machine: `step(state, event, now)` gives the next state and the effects
// the page carries out ({do: ...}). Time comes in as `now` (milliseconds); nothing here touches the DOM.

export const PHASES = ["starting", "server", "calling", "negotiating", "identity", "waiting", "password", "pin", "live",
  "ended", "denied", "error"];
// An invitation's PIN is asked for when the computer refuses the invitation without it ("invite_pin") and again
// when the server refuses a wrong one ("bad_pin"); the server's lock after too many ends the attempt.
const PIN_ASKS = new Set(["invite_pin", "bad_pin"]);
export const DISCONNECT_GRACE_MS = 10000;
// The server's "bye" can overtake the host's own answer on the data channel ("auth_denied" with its reason, or
// the journal's last lines and "bye" when a live session ends): after hello, the bye waits this long for it.
export const BYE_HOLD_MS = 1500;
const REOPEN_FROM = new Set(["ended", "error", "denied", "identity"]);

export function initialSession({ password = null } = {}) {
  return {
    phase: "starting",
    reason: null,
    password,
    session: null,
    remoteSet: false,
    held: [],
    signed: true,
    verdict: null,
    pendingVerdict: null,
    disconnectedAt: null,
    resumeUntil: null,
    resumed: false,
    helloSent: false,
    byeHeld: null,
  };
}

export const canReopen = (state) => REOPEN_FROM.has(state.phase);

// The host ends a session with a short code ("closed" for most ends); its journal's last entry, when the feed
// brought it, says who ended it and why ("host_ended", "idle", "replaced", ...). `entries` are this connection's.
const HOST_CODES = new Set(["closed", "failed", "rejected", "revoked", "timeout"]);
export function saidReason(reason, entries = []) {
  const last = Array.isArray(entries) ? entries.at(-1) : null;
  const told = last && last.k === "end" && typeof last.reason === "string" ? last.reason : null;
  return HOST_CODES.has(reason) && told && told !== "closed" ? told : reason;
}

// The "hello" for the answer's kind: the signed form with "pake" exactly when a password is held, the fallback
// for hosts that do not sign their answer; null when that fallback would have to drop a typed password.
export function helloMsg({ signed, password, name, win }) {
  if (!signed) return password ? null : { t: "hello", password: null, name };
  const msg = { t: "hello", pake: !!password, name, idle: true };
  if (win) msg.win = win;
  return msg;
}

// The window mark from the address: 0-9 and a-f only, at most 16.
export function windowMark(w) {
  return String(w ?? "").replace(/[^0-9a-f]/g, "").slice(0, 16);
}

function enter(state, phase, extra = {}) {
  const effects = [];
  if (state.phase === "live" && phase !== "live") effects.push({ do: "live", on: false });
  if (phase === "live" && state.phase !== "live") effects.push({ do: "live", on: true });
  return { state: { ...state, ...extra, phase }, effects };
}

function end(state, phase, reason, more = []) {
  const r = enter(state, phase, { reason, disconnectedAt: null, byeHeld: null });
  r.effects.push(...more, { do: "teardown" });
  return r;
}

function verdictStep(state, verdict) {
  switch (verdict && verdict.result) {
    case "ok":
      return { state: { ...state, verdict: "ok", phase: "negotiating" }, effects: [{ do: "set_remote" }] };
    case "legacy":
      return { state: { ...state, verdict: "legacy", phase: "identity", pendingVerdict: verdict }, effects: [{ do: "ask", card: "legacy" }] };
    case "key_changed":
      return {
        state: { ...state, verdict: "key_changed", phase: "identity", pendingVerdict: verdict },
        effects: [{ do: "ask", card: "key_changed", key: verdict.key }],
      };
    default:
      return end(state, "error", "bad_signature");
  }
}

export function step(state, ev, now) {
  switch (ev.type) {
    case "start":
      return enter({ ...initialSession({ password: ev.password ?? state.password }), resumed: ev.auto ? state.resumed : false }, "server");
    case "registered":
      return enter(state, "calling");
    case "connecting":
      return enter(state, "negotiating", { session: ev.session });
    case "remote_candidate":
      if (!state.remoteSet) return { state: { ...state, held: [...state.held, ev.candidate] }, effects: [] };
      return { state, effects: [{ do: "add_ice", candidate: ev.candidate }] };
    case "answer":
      return verdictStep({ ...state, signed: ev.signed }, ev.verdict);
    case "legacy_ok":
      if (state.verdict !== "legacy") return { state, effects: [] };
      return { state: { ...state, phase: "negotiating", pendingVerdict: null }, effects: [{ do: "set_remote" }] };
    case "repin":
      if (state.verdict !== "key_changed") return { state, effects: [] };
      return { state: { ...state, phase: "negotiating" }, effects: [{ do: "repin", key: state.pendingVerdict.key }] };
    case "remote_set": {
      const effects = state.held.map((candidate) => ({ do: "add_ice", candidate }));
      return { state: { ...state, remoteSet: true, held: [] }, effects };
    }
    case "control_open": {
      const hello = helloMsg({ signed: state.signed, password: state.password, name: ev.name, win: ev.win });
      if (!hello) return end(state, "error", "legacy_password");
      return { state: { ...state, helloSent: true }, effects: [{ do: "send", msg: hello }] };
    }
    case "host":
      return hostStep(state, ev.msg, now);
    case "signal_bye":
      if (state.helloSent && !state.byeHeld && !isFinal(state)) {
        return { state: { ...state, byeHeld: { reason: ev.reason, at: now } }, effects: [] };
      }
      return hostStep(state, { t: "bye", reason: ev.reason }, now);
    case "pake_checked":
      if (!ev.ok) return end(state, "error", "pake.unconfirmed");
      return enter(state, "live", { resumeUntil: state.resumeUntilPending ?? null });
    case "pake_failed":
      return end(state, "error", ev.reason || "pake.failed");
    case "pc_state":
      if (ev.state === "connected") return { state: { ...state, disconnectedAt: null }, effects: [] };
      if (ev.state === "disconnected") {
        return { state: { ...state, disconnectedAt: state.disconnectedAt ?? now }, effects: [] };
      }
      if (ev.state === "failed" || ev.state === "closed") {
        return state.byeHeld ? end(state, "ended", state.byeHeld.reason) : failed(state, now);
      }
      return { state, effects: [] };
    case "tick":
      if (state.byeHeld && !isFinal(state) && now - state.byeHeld.at >= BYE_HOLD_MS) return end(state, "ended", state.byeHeld.reason);
      if (state.disconnectedAt !== null && now - state.disconnectedAt >= DISCONNECT_GRACE_MS) return failed(state, now);
      return { state, effects: [] };
    case "server_closed":
      if (state.phase === "live" || isFinal(state)) return { state, effects: [] };
      return end(state, "error", ev.reason);
    case "signal_error":
      if (isFinal(state)) return { state, effects: [] };
      if (PIN_ASKS.has(ev.code)) return end(state, "pin", ev.code);
      return end(state, "error", ev.code || "error");
    case "bridge_closed":
      if (isFinal(state)) return { state, effects: [] };
      return end(state, "error", "bridge_closed");
    case "cancel":
      if (isFinal(state)) return { state, effects: [] };
      // Ended here: the host hears "closed", the card says it was this side's Disconnect.
      return end(state, "ended", "self", [{ do: "bye", reason: "closed" }]);
    case "reopen":
      if (!canReopen(state)) return { state, effects: [] };
      return { state, effects: [{ do: "reconnect" }] };
    default:
      return { state, effects: [] };
  }
}

const isFinal = (state) => state.phase === "ended" || state.phase === "denied" || state.phase === "error";

function failed(state, now) {
  if (isFinal(state)) return { state, effects: [] };
  if (state.phase === "live" && state.resumeUntil !== null && now < state.resumeUntil && !state.resumed) {
    const r = end(state, "ended", "failed");
    r.state.resumed = true;
    r.effects.push({ do: "reconnect", auto: true });
    return r;
  }
  return end(state, "ended", "failed");
}

function hostStep(state, msg, now) {
  if (!msg) return { state, effects: [] };
  switch (msg.t) {
    case "waiting":
      return enter(state, "waiting");
    case "pake":
      if (!state.password) return end(state, "error", "pake.no_password");
      return { state, effects: [{ do: "pake_respond", params: msg.params }] };
    case "auth_ok": {
      const resumeUntil = msg.resume_s ? now + msg.resume_s * 1000 : null;
      if (typeof msg.pake_confirm === "string") {
        return {
          state: { ...state, resumeUntilPending: resumeUntil },
          effects: [{ do: "pake_confirm", confirm: msg.pake_confirm }, { do: "authorised", msg }],
        };
      }
      const r = enter(state, "live", { resumeUntil });
      r.effects.push({ do: "authorised", msg });
      return r;
    }
    case "auth_denied":
      if (msg.reason === "bad_password") return end(state, "password", "bad_password", [{ do: "bye", reason: "closed" }]);
      if (PIN_ASKS.has(msg.reason)) return end(state, "pin", msg.reason, [{ do: "bye", reason: "closed" }]);
      return end(state, "denied", msg.reason);
    case "bye":
      return end(state, "ended", msg.reason);
    default:
      return { state, effects: [] };
  }
}
