// What a screen-capture failure or a missing input path means, as keys of words: the host's failure texts and
// reasons are sorted into a few causes, each with the reason people read and what the person at the computer can
// install or allow. Touches no DOM.

const CAUSES = ["pipewire_missing", "denied", "no_decision", "no_stream", "no_portal", "failed"];
const INPUT_REASONS = ["no_remote_desktop", "input_refused"];

// The cause of a capture failure text.
export function captureCause(text) {
  if (typeof text !== "string" || text === "") return "failed";
  if (text === "pipewire_missing" || text === "brak biblioteki PipeWire") return "pipewire_missing";
  if (text === "portal_denied") return "denied";
  if (text === "portal: brak decyzji w oknie systemowym") return "no_decision";
  if (text === "portal: brak strumienia") return "no_stream";
  if (text.startsWith("portal ScreenCast:") || /ServiceUnknown|UnknownInterface|UnknownMethod|No such interface/.test(text)) {
    return "no_portal";
  }
  return "failed";
}

// {why, fix, detail}: the keys of the reason and of the remedy, and the host's own text when only it says more.
export function captureWords(text) {
  const cause = captureCause(text);
  return {
    cause,
    why: `cap.why.${cause}`,
    fix: `cap.fix.${cause}`,
    detail: cause === "failed" && typeof text === "string" && text !== "" ? text : null,
  };
}

// The key of why input cannot reach the desktop; an unknown reason reads as the desktop offering none.
export function inputWhy(reason) {
  return `cap.input.${INPUT_REASONS.includes(reason) ? reason : "no_remote_desktop"}`;
}

export const CAPTURE_CAUSES = CAUSES;
export const INPUT_UNAVAILABLE = INPUT_REASONS;
