// The text for a command failure: a known key or short code shows its translation; anything else shows
// "err.unknown" with the raw text as a detail line.

const KEY = /^(err|perm|uac|passkey|blocked)\.[A-Za-z0-9_.]+$/;
const SHORT = /^[a-z][a-z0-9_]*$/;

export function isNotFound(err) {
  return typeof err === "string" && /^Command \S+ not found$/.test(err);
}

// A failure as the parts of one line of text: its text, then its detail after a space when there is one.
export function errorLine(t, { text, detail }) {
  return [text, detail ? " " + t("common.detail", { detail }) : ""];
}

// The report renderer's and the screenshot save's failure codes, as keys of their own.
const SAVE_FAILURES = {
  bad_report: "err.report_bad",
  pdf: "err.report_pdf",
  font: "err.report_font",
  image: "err.report_image",
  "not png": "err.not_png",
};

export function errorText(t, err) {
  const raw = typeof err === "string" ? err : err && typeof err.message === "string" ? err.message : String(err);
  if (Object.hasOwn(SAVE_FAILURES, raw)) return { text: t(SAVE_FAILURES[raw]), detail: null };
  if ((KEY.test(raw) || SHORT.test(raw)) && t.has(raw)) return { text: t(raw), detail: null };
  // The service out of reach: the settings' signalling address names no service, or the way there failed (the
  // transport's own words stay in the log).
  if (raw === "network:bad_signal_url") return { text: t("err.bad_signal_url"), detail: null };
  if (raw.startsWith("network:")) return { text: t("err.network"), detail: null };
  return { text: t("err.unknown"), detail: raw };
}

// The clipboard's fixed failure texts of `clip_write`, as keys of their own.
const WRITE_FAILURES = [
  ["The clipboard contents were not available", "err.clip_unavailable"],
  ["The selected clipboard is not supported", "err.clip_unsupported"],
  ["The native clipboard is not accessible", "err.clip_occupied"],
  ["The image or the text that was about the be transferred", "err.clip_convert"],
];
export function clipFailure(e) {
  const raw = typeof e === "string" ? e : "err.unknown";
  const known = WRITE_FAILURES.find(([start]) => raw.startsWith(start));
  return known ? known[1] : raw;
}
