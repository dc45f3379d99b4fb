// The updater's state and progress as one line of text, and what the about section offers. The state comes from
// `update_status` and "update-status"; the progress of a running update from "update-state".
import { formatDate } from "../lib/format.js";

const STATES = new Set(["unknown", "checking", "up_to_date", "updating", "available", "check_failed", "offline"]);
const PHASES = new Set(["downloading", "waiting", "countdown", "installing", "failed"]);

// The line for the state, or for the progress while an update runs; the progress wins only while the state says
// "updating" (a later check replaces an old progress record).
export function updateLine(t, state, progress) {
  const s = state && STATES.has(state.state) ? state : { state: "unknown" };
  if (s.state === "updating" && progress && PHASES.has(progress.phase)) {
    const version = String(progress.version ?? s.version ?? "");
    switch (progress.phase) {
      case "downloading": {
        const fraction = Math.min(1, Math.max(0, Number(progress.progress) || 0));
        return t("upd.downloading", { version, percent: Math.floor(fraction * 100) });
      }
      case "waiting":
        return t("upd.waiting", { version, with: String(progress.with ?? "") });
      case "countdown":
        return t("upd.countdown", { version, s: Number(progress.s) || 0 });
      case "installing":
        return t("upd.installing", { version });
      default:
        return t("upd.failed", { version });
    }
  }
  switch (s.state) {
    case "up_to_date":
      return t("upd.up_to_date", { time: formatDate(Number(s.at) || 0, t.lang) });
    case "updating":
    case "available":
      return t(`upd.${s.state}`, { version: String(s.version ?? "") });
    default:
      return t(`upd.${s.state}`);
  }
}

// "Install now" is offered only while the update waits for running sessions.
export function canInstallNow(state, progress) {
  return state?.state === "updating" && progress?.phase === "waiting" && progress.can_now === true;
}

// The download page is offered for a release this copy of the program cannot install itself.
export function canDownload(state) {
  return state?.state === "available";
}

// A check may be asked for unless one runs or an update is under way.
export function canCheck(state) {
  return state?.state !== "checking" && state?.state !== "updating";
}
