// This computer's sessions as the host events tell them: a request waits for consent, a start makes it
// active, an end removes it. `known` turns true with the first such event; until then the page shows the counts.

export function initialSessions() {
  return { known: false, list: [] };
}

export function applySessionEvent(state, ev) {
  if (!ev || typeof ev.session !== "string") return state;
  const others = state.list.filter((s) => s.session !== ev.session);
  const old = state.list.find((s) => s.session === ev.session);
  switch (ev.type) {
    case "incoming_request":
      return { known: true, list: [...others, { session: ev.session, name: ev.from_name || ev.from_id, active: false }] };
    case "session_started":
      return {
        known: true,
        list: [...others, { session: ev.session, name: ev.from_name || old?.name || "", active: true }],
      };
    case "session_ended":
      return { known: true, list: others };
    default:
      return state;
  }
}

// The connection status from `get_status` and the host events.
export function statusFromEvent(status, ev) {
  if (ev.type === "registered") {
    return { state: "online", id: ev.id, alias: ev.alias ?? null, invite_only_unconfirmed: !!ev.invite_only_unconfirmed };
  }
  if (ev.type === "signal_disconnected") return { state: "offline", retry_in_secs: ev.retry_in_secs ?? 0 };
  return status;
}

// The last eight targets, newest first, without repeats.
export function addRecent(list, target) {
  const clean = String(target).trim();
  if (!clean) return list;
  return [clean, ...list.filter((x) => x !== clean)].slice(0, 8);
}

// The ten tray texts in the page's language.
export function trayTexts(t) {
  const keys = ["open", "quit", "quit_refused", "hide", "connected", "disconnect", "disconnect_all", "show_session",
    "camera_on", "camera_stop"];
  return Object.fromEntries(keys.map((k) => [k, t(`tray.${k}`)]));
}

// The key under which the thumbnail store keeps a target's picture: its letters, digits and "-", ".", "@", "_",
// or null when that leaves nothing usable (as the store itself decides).
export function thumbKey(target) {
  const kept = String(target ?? "").replace(/[^A-Za-z0-9\-.@_]/g, "");
  return kept.length >= 1 && kept.length <= 80 && !kept.startsWith(".") ? kept : null;
}
