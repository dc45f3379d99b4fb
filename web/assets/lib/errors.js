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
  // A short code the host or a command answers without a prefix of its own has its words under "err.".
  if (SHORT.test(raw) && t.has(`err.${raw}`)) return { text: t(`err.${raw}`), detail: null };
  if (/^(help|inv)\.[a-z0-9_]+$/.test(raw) && t.has(raw)) return { text: t(raw), detail: null };
  // An HTTP answer of the service by its class, not its number.
  const status = /^status (\d{3})$/.exec(raw);
  if (status) {
    const n = Number(status[1]);
    return { text: t(n === 404 ? "err.http_not_found" : n >= 500 ? "err.http_server" : "err.http_refused"), detail: null };
  }
  // The desktop's opener of files and addresses is not installed.
  if (/^xdg-open\b.*(No such file|not found)/i.test(raw)) return { text: t("err.no_opener"), detail: null };
  return { text: t("err.unknown"), detail: raw };
}

// Why a session ended, as a sentence; an unknown reason gets a general one, never its code.
export function endReasonText(t, reason) {
  const key = `end.${reason}`;
  return typeof reason === "string" && SHORT.test(reason) && t.has(key) ? t(key) : t("end.other");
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
