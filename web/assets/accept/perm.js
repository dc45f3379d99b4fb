// The permission set of a session as the consent window sends it: all eleven flags, always in this order.

export const PERM_KEYS = ["input", "clipboard", "files", "files_from_host", "audio", "restart", "diag", "recording",
  "modules", "draw", "files_browse"];

// Flags the person may change during a session ("diag" is fixed at the start).
export const SETTABLE = PERM_KEYS.filter((k) => k !== "diag");

const PRESET = new Set(["input", "clipboard", "files", "draw", "diag"]);

// The flags a caller's invitation leaves out: the host says in "allows" what accepting can grant at most. A
// request without an invitation, or without that set, leaves nothing out.
export function outsideInvite(info) {
  const allows = info && info.via_invite && info.via_invite.allows;
  if (!allows || typeof allows !== "object") return new Set();
  return new Set(PERM_KEYS.filter((k) => allows[k] !== true));
}

// The flags this computer cannot grant whatever the person chooses, each with its reason, from `linux_status`:
// input where the desktop takes no injected input.
export function unavailablePerms(status) {
  const out = new Map();
  if (status && typeof status === "object" && status.input === false) {
    out.set("input", typeof status.input_reason === "string" ? status.input_reason : "no_remote_desktop");
  }
  return out;
}

// What the request card starts with; an invitation says itself whether input and clipboard are on, and nothing
// it leaves out is on.
export function presetPerm(info) {
  const perm = Object.fromEntries(PERM_KEYS.map((k) => [k, PRESET.has(k)]));
  const invite = info && info.via_invite;
  if (invite && typeof invite === "object") {
    if (typeof invite.input === "boolean") perm.input = invite.input;
    if (typeof invite.clipboard === "boolean") perm.clipboard = invite.clipboard;
  }
  for (const k of outsideInvite(info)) perm[k] = false;
  return perm;
}

// The complete set Accept sends: the chosen flags without those the invitation leaves out.
export function acceptedPerm(perm, info) {
  const out = fullPerm(perm);
  for (const k of outsideInvite(info)) out[k] = false;
  return out;
}

// A complete set in the fixed order from any partial one; a missing flag is off.
export function fullPerm(perm) {
  return Object.fromEntries(PERM_KEYS.map((k) => [k, !!(perm && perm[k])]));
}

// Warnings the request card shows, from the facts the host gathered.
export function requestWarnings(info) {
  const out = [];
  if (!info) return out;
  if (info.alias_changed_recently) out.push({ key: "acc.warn_alias" });
  const net = info.net || null;
  const tech = info.tech || null;
  if ((net && net.unusual_country) || (tech && tech.other_country === true)) {
    out.push({ key: "acc.warn_country", country: (net && net.country) || (tech && tech.country) || "?" });
  }
  if (net && (net.proxy || net.hosting)) out.push({ key: "acc.warn_proxy" });
  if (tech && tech.account && !tech.verified) out.push({ key: "acc.warn_unverified" });
  return out;
}
