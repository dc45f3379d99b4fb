// What the Security tab decides without the DOM: the password rules and its strength, the allow list's entries
// read the way the host reads them (so each refused entry can be named with its reason), the lists' rows, the
// sessions known per device for abuse reports, which devices can be blocked or reported from a list, and the texts
// of a report's outcome.

export const MIN_PASSWORD = 8;
export const MAX_ALLOW = 200;
export const ABUSE_REASONS = ["scam", "spam", "harassment", "malware", "other"];

// Unicode scalar values, as the host counts them.
const chars = (s) => [...String(s)].length;

// A strength of 0 (weak) to 3 (strong) from length and the kinds of characters used; no dictionary, only a hint.
export function passwordStrength(pw) {
  const n = chars(pw);
  if (n < MIN_PASSWORD) return 0;
  const kinds = [/\p{Ll}/u, /\p{Lu}/u, /\p{N}/u, /[^\p{L}\p{N}]/u].filter((re) => re.test(pw)).length;
  let score = n >= 16 ? 2 : n >= 12 ? 1 : 0;
  if (kinds >= 3) score += 1;
  if (new Set(pw).size <= 2) score = 0;
  return Math.min(3, score);
}

// The page's own checks before `set_password`: the error key, or null when the call may go out.
export function passwordProblem(pw, confirm) {
  if (chars(pw) < MIN_PASSWORD) return "sec.pw_short";
  if (pw !== confirm) return "sec.pw_mismatch";
  return null;
}

const TRIM = /^[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
// eslint-disable-next-line no-control-regex
const BAD_ACCOUNT_CHAR = /[\s\u0000-\u001f\u007f-\u009f,;]/u;

// One entry: a device ID (nine digits, spaces and hyphens ignored) or an account address, lower-cased.
export function parseAllowEntry(text) {
  const s = String(text).replace(TRIM, "");
  const digits = s.replace(/[\s-]/gu, "");
  if (/^[0-9]{9}$/.test(digits)) return { ok: true, entry: digits, kind: "device" };
  const lower = s.toLowerCase();
  const at = lower.indexOf("@");
  const domain = at >= 0 ? lower.slice(at + 1) : "";
  const ok = new TextEncoder().encode(lower).length <= 254 && at > 0 && domain !== "" && domain.includes(".") &&
    !domain.startsWith(".") && !domain.includes("@") && !lower.endsWith(".") && !BAD_ACCOUNT_CHAR.test(lower);
  return ok ? { ok: true, entry: lower, kind: "account" } : { ok: false, text: s };
}

// Text typed into the add field: its pieces split at ",", ";" and line breaks, each read as an entry.
export function splitEntries(text) {
  return String(text).split(/[,;\n\r]/).map((p) => p.replace(TRIM, "")).filter((p) => p !== "");
}

// The list after adding what was typed: the new list, or the first problem {reason, text}. An entry already
// listed is no problem; it is simply not added twice.
export function addEntries(list, text) {
  const out = [...list];
  const pieces = splitEntries(text);
  if (pieces.length === 0) return { problem: { reason: "sec.allow_empty", text: "" } };
  for (const piece of pieces) {
    const r = parseAllowEntry(piece);
    if (!r.ok) {
      const reason = /^[0-9\s-]+$/u.test(r.text) ? "sec.allow_bad_id" : r.text.includes("@") ? "sec.allow_bad_account"
        : "sec.allow_bad_entry";
      return { problem: { reason, text: r.text } };
    }
    if (!out.includes(r.entry)) out.push(r.entry);
  }
  if (out.length > MAX_ALLOW) return { problem: { reason: "sec.allow_too_many", text: "" } };
  return { list: out };
}

export const entryKind = (entry) => (/^[0-9]{9}$/.test(entry) ? "device" : "account");

// Rows of `trusted_list`, as the host gave them; an invitation's entry ("invite:…") is marked as such.
export function trustedRows(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e.id === "string").map((e) => ({
    id: e.id,
    fromId: typeof e.from_id === "string" ? e.from_id : "",
    name: typeof e.name === "string" ? e.name : "",
    alias: typeof e.alias === "string" ? e.alias : null,
    since: Number.isFinite(e.since) ? e.since : null,
    expiresAt: Number.isFinite(e.expires_at) ? e.expires_at : null,
    invite: e.id.startsWith("invite:"),
    fullControl: e.full_control === true,
  }));
}

// Rows of `blocked_list`; `acct` marks a device blocked together with its technician's account.
export function blockedRows(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e.from_id === "string").map((e) => ({
    fromId: e.from_id,
    name: typeof e.name === "string" ? e.name : "",
    alias: typeof e.alias === "string" ? e.alias : null,
    withAccount: typeof e.acct === "string" && e.acct !== "",
    since: Number.isFinite(e.since) ? e.since : null,
  }));
}

// A device can be blocked by its nine-digit ID; an invitation's listing, or a peer known only by a name, has none.
export const blockableId = (id) => typeof id === "string" && /^[0-9]{9}$/.test(id);

// The device IDs on the blocked list.
export function blockedIds(list) {
  return new Set(blockedRows(list).map((r) => r.fromId));
}

// The host keeps an ended session for an abuse report this long (and only while it runs).
export const REPORT_WINDOW_MS = 3600 * 1000;
const HEARD_MAX = 64;

// This computer's sessions heard of from the host's events since the program started, oldest first: the session,
// its device when the event named it, and when it ended (null while it runs).
export function noteHeard(heard, ev, nowMs) {
  if (!ev || typeof ev.session !== "string" || ev.session === "") return heard;
  const old = heard.find((x) => x.session === ev.session);
  if (ev.type === "incoming_request" || ev.type === "session_started") {
    const fromId = typeof ev.from_id === "string" && ev.from_id !== "" ? ev.from_id : old?.fromId ?? null;
    if (old && old.endedAt === null && old.fromId === fromId) return heard;
    return [...heard.filter((x) => x !== old), { session: ev.session, fromId, endedAt: null }].slice(-HEARD_MAX);
  }
  if (ev.type === "session_ended" && old && old.endedAt === null) {
    return heard.map((x) => (x === old ? { ...x, endedAt: nowMs } : x));
  }
  return heard;
}

const stillReportable = (x, nowMs) => x.endedAt === null || nowMs - x.endedAt < REPORT_WINDOW_MS;

// Whether an abuse report of the session can still reach the host's record of it.
export function reportable(heard, session, nowMs) {
  const x = heard.find((e) => e.session === session);
  return !!x && stillReportable(x, nowMs);
}

// The latest session of the device that can still be reported, or null.
export function reportableFor(heard, fromId, nowMs) {
  for (let i = heard.length - 1; i >= 0; i -= 1) {
    if (heard[i].fromId === fromId && stillReportable(heard[i], nowMs)) return heard[i].session;
  }
  return null;
}

// The last session heard of per device ID, from the host's events: an abuse report names a session.
export function noteSession(known, ev) {
  if (!ev || typeof ev.session !== "string" || typeof ev.from_id !== "string" || ev.from_id === "") return known;
  if (!["incoming_request", "scam_reported"].includes(ev.type)) return known;
  if (known[ev.from_id] === ev.session) return known;
  return { ...known, [ev.from_id]: ev.session };
}

// The outcome of `report_abuse` as a text key, its parameters and whether it is a failure.
export function abuseOutcome(result) {
  const blocked = !!(result && result.blocked);
  const error = result && typeof result.error === "string" ? result.error : null;
  if (error === null) return { key: blocked ? "sec.abuse_sent" : "sec.abuse_sent_unblocked", failed: false };
  if (error === "no_session") return { key: "sec.abuse_no_session", failed: true };
  if (error === "not_registered") return { key: "sec.abuse_not_registered", failed: true };
  // The transport's and the service's own words stay in the log; the page says what happened.
  if (error === "network:bad_signal_url") return { key: "err.bad_signal_url", failed: true };
  if (error.startsWith("network:")) return { key: "sec.abuse_network", failed: true };
  if (error === "rate_limited") return { key: "sec.abuse_rate_limited", failed: true };
  return { key: "sec.abuse_refused", failed: true };
}

// The key in groups of four characters, to be read out and compared.
export function keyGroups(key) {
  const s = typeof key === "string" ? key : "";
  return s.match(/.{1,4}/g)?.join(" ") ?? "";
}

// "wss://H/x/ws" gives "https://H/x/api" (and ws gives http), as the host derives the service's address.
export function apiBase(signalUrl) {
  const s = String(signalUrl ?? "").replace(/\/+$/, "");
  const m = /^(wss?):\/\/(.+)\/ws$/.exec(s);
  if (!m) return null;
  return `${m[1] === "wss" ? "https" : "http"}://${m[2]}/api`;
}

// A binding token: ASCII letters, digits, "-" and "_".
export const validToken = (s) => typeof s === "string" && /^[A-Za-z0-9_-]+$/.test(s);

// The signed-in account's e-mail and recovery key from the account's stored data (a JSON text), or null when the
// data hold no recovery key.
export function accountRecovery(stored) {
  if (typeof stored !== "string") return null;
  let doc;
  try {
    doc = JSON.parse(stored);
  } catch {
    return null;
  }
  if (!doc || typeof doc !== "object" || typeof doc.recovery_key !== "string" || doc.recovery_key.trim() === "") return null;
  return { email: typeof doc.email === "string" ? doc.email : "", key: doc.recovery_key.trim() };
}

// The proposed file name: the account's e-mail in the name where there is one (the save command keeps only safe
// characters of it).
export const recoveryFileName = (email) =>
  email ? `Pontra-klucz-ratunkowy-${email.replace(/@/g, "-")}.txt` : "Pontra-klucz-ratunkowy.txt";

// The file's text: what it is, for which account, the key, and where it is of use; lines end in CR LF so that any
// editor shows them.
export function recoveryFileText(t, { email, key }) {
  return [t("acct.recovery_file_title"), email ? t("acct.recovery_file_account", { email }) : null,
    "", key, "", t("acct.recovery_file_note")].filter((l) => l !== null).join("\r\n") + "\r\n";
}
