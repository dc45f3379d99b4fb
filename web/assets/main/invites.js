// Invitations and quick help, as the pages read them: the record this computer registers with its host service
// for a new invitation, the link a person passes on, the service's answers read the same way everywhere, and the
// help queue's rows. The service's texts (names, categories, excerpts) stay text: the screens never use them as HTML.

// What an invitation may allow: the permission flags the form offers, in the record's order.
export const INVITE_PERMS = ["input", "clipboard", "files", "audio"];
// The record's other flags, all off for an invitation.
const OTHER_PERMS = ["files_from_host", "restart", "diag", "recording", "modules", "draw", "files_browse"];

// The validity choices, in hours; 0 means the invitation does not expire by time.
export const EXPIRY_HOURS = [1, 24, 168, 0];
// The session limits, in minutes; 0 means no limit.
export const LIMIT_MINUTES = [0, 30, 60, 240];
// How long a quick-help ticket lets the technician in without asking, in seconds.
export const HELP_TICKET_SECS = 3600;

const CODE = /^[A-Za-z0-9_-]{8,64}$/;
const ID = /^[A-Za-z0-9_-]{1,128}$/;

// The record registered with the host service for the service's new invitation `created` ({id}). Drawing with the
// viewer's pen follows input, as the host grants it; nothing else is allowed beyond the form's flags.
export function inviteRecord(created, form, nowSecs) {
  const perm = {};
  for (const k of INVITE_PERMS) perm[k] = form.perm?.[k] === true;
  for (const k of OTHER_PERMS) perm[k] = k === "draw" ? perm.input : false;
  return {
    invite_id: created.id,
    perm,
    session_limit_secs: form.limitMinutes > 0 ? form.limitMinutes * 60 : null,
    require_accept: form.unattended ? false : form.requireAccept !== false,
    expires_at: form.expiryHours > 0 ? nowSecs + form.expiryHours * 3600 : null,
    unattended: form.unattended === true,
    require_pin: form.unattended === true,
    viewer_key: null,
    created_at: nowSecs,
  };
}

// The body sent to the service to create an invitation.
export function inviteRequest(form, nowSecs) {
  const r = inviteRecord({ id: "" }, form, nowSecs);
  return {
    perm: Object.fromEntries(INVITE_PERMS.map((k) => [k, r.perm[k]])),
    require_accept: r.require_accept,
    unattended: r.unattended,
    session_limit_secs: r.session_limit_secs,
    expires_at: r.expires_at,
    note: typeof form.note === "string" && form.note.trim() !== "" ? form.note.trim().slice(0, 200) : null,
  };
}

// The link for an invitation: the service's https address when it gave one, else the program's own link.
export function inviteLink(inv) {
  if (!inv) return null;
  if (typeof inv.url === "string" && /^https:\/\/[^\s]+$/.test(inv.url)) return inv.url;
  if (typeof inv.code === "string" && CODE.test(inv.code)) return `pontra://invite/${inv.code}`;
  return null;
}

// An answer of `invite_api` ({status, body}) as {ok, body} or {error}: a refusal of the service carries its error
// code in the body when it has one. A 404 says that the thing asked for is not there: `missing` names what that
// means for the call (an invitation's code that leads nowhere), else the service does not offer that part at all.
export function apiOutcome(reply, missing = "inv.api_unoffered") {
  if (!reply || typeof reply !== "object" || typeof reply.status !== "number") return { error: "err.api_status" };
  if (reply.status >= 200 && reply.status < 300) return { ok: true, body: reply.body ?? null };
  if (reply.status === 404) return { error: missing, fallback: "err.api_status", status: 404 };
  const code = reply.body && typeof reply.body.error === "string" ? reply.body.error : null;
  if (code && /^[a-z][a-z0-9_]*$/.test(code)) return { error: `inv.api_${code}`, fallback: "err.api_status", status: reply.status };
  return { error: "err.api_status", status: reply.status };
}

const num = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);
const str = (v) => (typeof v === "string" ? v : null);

// The service's invitation list, newest first; entries without a usable id are left out.
export function inviteRows(body) {
  const list = Array.isArray(body) ? body : Array.isArray(body?.invites) ? body.invites : [];
  return list
    .filter((x) => x && typeof x.id === "string" && ID.test(x.id))
    .map((x) => ({
      id: x.id,
      link: inviteLink(x),
      note: str(x.note),
      perm: Object.fromEntries(INVITE_PERMS.map((k) => [k, x.perm?.[k] === true])),
      requireAccept: x.require_accept !== false,
      unattended: x.unattended === true,
      limitSecs: num(x.session_limit_secs),
      expiresAt: num(x.expires_at),
      createdAt: num(x.created_at) ?? 0,
      uses: num(x.uses),
    }))
    .sort((a, b) => b.createdAt - a.createdAt);
}

// The limits of an invitation as translation keys with their values, in the order shown.
export function inviteLimits(row, nowSecs) {
  const out = [];
  const allowed = INVITE_PERMS.filter((k) => row.perm[k]);
  out.push(allowed.length ? { key: "inv.allows", params: { list: allowed } } : { key: "inv.view_only", params: {} });
  out.push({ key: row.unattended ? "inv.unattended" : row.requireAccept ? "inv.asks" : "inv.no_ask", params: {} });
  if (row.limitSecs) out.push({ key: "inv.limit", params: { minutes: Math.round(row.limitSecs / 60) } });
  if (row.expiresAt === null) out.push({ key: "inv.no_expiry", params: {} });
  else if (row.expiresAt <= nowSecs) out.push({ key: "inv.expired", params: {} });
  else out.push({ key: "inv.expires", params: { at: row.expiresAt } });
  return out;
}

// An invitation the viewer resolved from a link's code: the computer to connect to and the invitation's id.
export function resolvedInvite(body) {
  if (!body || typeof body !== "object") return null;
  const target = typeof body.host_id === "string" && /^[0-9]{9}$/.test(body.host_id) ? body.host_id : null;
  if (!target || typeof body.id !== "string" || !ID.test(body.id)) return null;
  return { target, id: body.id, name: str(body.host_name) };
}

// The help queue: open requests, oldest first, as the technician works through them.
export function helpRows(body) {
  const list = Array.isArray(body) ? body : Array.isArray(body?.requests) ? body.requests : [];
  return list
    .filter((x) => x && typeof x.id === "string" && ID.test(x.id))
    .map((x) => ({
      id: x.id,
      name: str(x.from_name) ?? "",
      fromId: typeof x.from_id === "string" && /^[0-9]{9}$/.test(x.from_id) ? x.from_id : null,
      category: str(x.category) ?? "",
      excerpt: str(x.excerpt) ?? "",
      createdAt: num(x.created_at) ?? 0,
    }))
    .sort((a, b) => a.createdAt - b.createdAt);
}
