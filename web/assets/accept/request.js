// The request card: who calls, what the host knows of them, the permissions to grant, Refuse and Accept.
import { dialog, h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorText } from "../lib/errors.js";
import { onSettledClick } from "../lib/settle.js";
import { countryName, formatId } from "../lib/format.js";
import { PERM_KEYS, acceptedPerm, outsideInvite, presetPerm, requestWarnings } from "./perm.js";
import { inputWhy } from "../lib/capture.js";

// A translated sentence with an element in the place of its one marked parameter.
function withNode(text, node) {
  const [before, after = ""] = text.split("\u0000");
  return [before, node, after];
}

export function requestCard(ctx, info) {
  const { t, invoke, session, state, onRefused } = ctx;
  const perm = state.chosen || presetPerm(info);
  state.chosen = perm;
  const name = info.from_name || info.from_id || "?";

  const badges = [];
  if (info.own_device) badges.push(h("span", { class: "badge ok" }, t("acc.badge_own")));
  const tech = info.tech || null;
  if (tech && tech.verified) badges.push(h("span", { class: "badge ok" }, t("acc.badge_verified")));
  if (tech && tech.company) badges.push(h("span", { class: "badge" }, t("acc.badge_company", { company: tech.company })));
  const country = (info.net && info.net.country) || (tech && tech.country);
  if (country) badges.push(h("span", { class: "badge" }, t("acc.badge_country", { country: countryName(country, t.lang) })));

  const warnings = requestWarnings(info).map((w) => h("p", { class: "warn", dataset: { warn: w.key } },
    t(w.key, { country: w.country ? countryName(w.country, t.lang) : "" })));

  // The rights an invitation leaves out follow the others, off, disabled and under the reason.
  const outside = outsideInvite(info);
  // What this computer cannot do at all stays off and disabled in its place, with the reason.
  const unavailable = state.unavailable || new Map();
  for (const k of unavailable.keys()) perm[k] = false;
  const box = (k) => {
    const out = outside.has(k);
    const na = unavailable.get(k);
    const input = h("input", { id: `perm-${k}`, type: "checkbox", checked: perm[k] && !out && !na, disabled: out || !!na,
      "aria-describedby": out ? "perm-outside" : na ? `perm-${k}-na` : null });
    input.addEventListener("change", () => { perm[k] = input.checked; });
    const why = na ? h("span", { id: `perm-${k}-na`, class: "detail" }, t("acc.input_unavailable", { why: t(inputWhy(na)) })) : null;
    return h("li", { class: na ? "unavailable" : null },
      h("label", { class: "switch", for: `perm-${k}` }, input, h("span", {}, t(`acc.p.${k}`), why)));
  };
  const allowed = PERM_KEYS.filter((k) => !outside.has(k));
  const left = PERM_KEYS.filter((k) => outside.has(k));
  const invite = info.via_invite && typeof info.via_invite === "object" ? info.via_invite : null;
  const note = invite && typeof invite.note === "string" ? invite.note.trim() : "";
  const limitSecs = invite && typeof invite.session_limit_secs === "number" ? invite.session_limit_secs : 0;

  const allowedBoxes = allowed.map(box);
  const leftBoxes = left.map(box);
  // A restart allowed now lets the caller back in afterwards without a question: said while it is ticked.
  const restartBox = allowedBoxes.map((li) => li.querySelector("#perm-restart")).find(Boolean);
  const restartNote = info.via_invite ? null : h("p", { id: "restart-note", class: "hint", hidden: !perm.restart }, t("acc.restart_grace"));
  if (restartNote) restartBox?.addEventListener("change", () => { restartNote.hidden = !restartBox.checked; });

  const error = h("div", { id: "accept-error", class: "field-error", role: "alert" });
  const refuse = h("button", { id: "refuse", type: "button" }, t("acc.refuse"));
  const accept = h("button", { id: "accept", type: "button", class: "primary" }, t("acc.accept"));
  const runAccept = busyControl(accept);
  const runRefuse = busyControl(refuse);
  const showError = (e) => {
    const { text, detail } = errorText(t, e);
    replace(error, h("span", {}, text), detail ? h("span", { class: "detail" }, t("common.detail", { detail })) : null);
  };

  const sendAccept = async () => {
    replace(error);
    const sent = acceptedPerm(perm, info);
    for (const k of unavailable.keys()) sent[k] = false;
    const r = await runAccept(() => invoke("accept", { session, perm: sent }));
    if ("error" in r) showError(r.error);
    else if (!r.skipped) state.accepted = true;
  };
  onSettledClick(accept, async () => {
    if (!state.scamSeen) {
      const ok = await dialog((close) => [
        h("h2", { id: "scam-title" }, t("acc.scam_title")),
        h("p", {}, t("acc.scam_text")),
        h("div", { class: "actions" },
          h("button", { id: "scam-cancel", type: "button", on: { click: () => close(false) } }, t("common.cancel")),
          onSettledClick(h("button", { id: "scam-ack", type: "button", class: "primary" }, t("acc.scam_ack")), () => close(true))),
      ], { label: t("acc.scam_title") });
      if (!ok) return;
      state.scamSeen = true;
    }
    await sendAccept();
  });
  refuse.addEventListener("click", async () => {
    const r = await runRefuse(() => invoke("reject", { session }));
    if ("error" in r) showError(r.error);
    else if (!r.skipped) onRefused();
  });

  const heading = h("h1", { id: "request-title", tabindex: "-1" }, t("acc.title"));
  const card = h("section", { class: "request card", "aria-labelledby": "request-title" },
    heading,
    h("p", { class: "who" }, withNode(t("acc.wants", { name: "\u0000" }), h("strong", { id: "caller-name" }, name))),
    h("p", { class: "ids muted" },
      info.from_alias ? h("span", { id: "caller-alias" }, t("acc.from_alias", { alias: info.from_alias }) + " ") : null,
      info.from_id ? h("span", { id: "caller-id" }, t("acc.from_id", { id: formatId(info.from_id) })) : null),
    badges.length ? h("div", { class: "badges" }, badges) : null,
    warnings.length ? h("div", { id: "warnings", class: "warnings", role: "note" }, warnings) : null,
    info.message ? h("figure", { class: "message" }, h("figcaption", { class: "muted" }, t("acc.message")),
      h("blockquote", { id: "caller-message" }, info.message)) : null,
    invite ? h("p", { id: "invite-via" }, note
      ? withNode(t("acc.via_invite_named", { name: "\u0000" }), h("strong", { id: "invite-note" }, note))
      : t("acc.via_invite")) : null,
    limitSecs > 0 ? h("p", { id: "invite-limit", class: "muted" },
      t("acc.invite_limit", { minutes: Math.max(1, Math.round(limitSecs / 60)) })) : null,
    h("h2", {}, t("acc.perms")),
    allowed.length ? h("ul", { class: "perms" }, allowedBoxes) : null,
    restartNote,
    left.length ? h("p", { id: "perm-outside", class: "outside-head" }, t("acc.invite_outside")) : null,
    left.length ? h("ul", { class: "perms outside" }, leftBoxes) : null,
    error,
    h("div", { class: "actions" }, refuse, accept));
  return { root: card, focus: () => heading.focus() };
}
