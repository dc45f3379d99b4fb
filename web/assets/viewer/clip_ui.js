// The clipboard panel of the viewer: both directions, this computer's files to send, the host's copied files to
// take, the clipboard's transfers; and the drop area shown while files are dragged over the window.
import { h } from "../lib/dom.js";
import { errorLine, errorText } from "../lib/errors.js";
import { formatSize } from "../lib/format.js";
import { transferRow } from "./files_ui.js";

function hostOffer(t, o, act) {
  const names = o.files.filter((e) => !e.path.includes("/")).map((e) => e.path);
  return h("li", { class: "offer", dataset: { id: String(o.id) } },
    h("span", { class: "what", title: names.join("\n") },
      o.withheld ? t("viewer.clip.offer_withheld", { count: o.count }) : names.join(", ")),
    h("span", { class: "size" }, formatSize(o.total, t.lang)),
    h("button", { type: "button", class: "get", disabled: o.withheld, on: { click: () => act.clipFetch(o.id) } },
      t("viewer.clip.get")),
    h("button", { type: "button", class: "dismiss", on: { click: () => act.clipDismiss(o.id) } }, t("viewer.clip.dismiss")));
}

function status(t, c) {
  if (!c.perm || !c.perm.clipboard) return t("viewer.clip.no_perm");
  if (!c.host.receive && !c.host.send) return t("viewer.clip.host_off");
  if (!c.host.receive) return t("viewer.clip.host_no_receive");
  if (!c.host.send) return t("viewer.clip.host_no_send");
  return null;
}

export function clipPanel(t, s, act) {
  const c = s.clip;
  const line = status(t, c);
  const canOffer = !!c.perm && c.perm.files && c.host.receive;
  const toggle = (key, label) =>
    h("label", { class: "check" },
      h("input", { type: "checkbox", checked: c.own[key], dataset: { role: `clip-${key}` },
        on: { change: (e) => act.clipOwn({ [key]: e.target.checked }) } }),
      t(label));
  return h("aside", { class: "clip", "aria-label": t("viewer.clip") },
    h("h2", {}, t("viewer.clip")),
    toggle("send", "viewer.clip.send"),
    toggle("receive", "viewer.clip.receive"),
    line ? h("p", { class: "hint", role: "status" }, line) : null,
    c.notice ? h("p", { class: "error", role: "alert" }, ...errorLine(t, errorText(t, c.notice))) : null,
    h("h3", {}, t("viewer.clip.local")),
    h("div", { class: "actions" },
      h("button", { type: "button", dataset: { role: "clip-offer" }, disabled: !canOffer || c.picking, on: { click: act.clipOfferCopied } },
        t("viewer.clip.offer_copied")),
      h("button", { type: "button", dataset: { role: "clip-pick" }, disabled: !canOffer || c.picking, on: { click: act.clipPick } },
        t("viewer.clip.pick"))),
    h("p", { class: "hint" }, t(canOffer ? "viewer.clip.drop_hint" : "viewer.clip.no_files")),
    c.offers.length
      ? [h("h3", {}, t("viewer.clip.remote")), h("ul", { class: "offers" }, c.offers.map((o) => hostOffer(t, o, act)))]
      : null,
    c.transfers.length
      ? h("ol", { class: "transfers", "aria-live": "polite" },
        c.transfers.map((tr) => transferRow(t, tr, { cancelTransfer: act.clipCancel, reveal: act.clipReveal })))
      : null);
}

export function dropArea(t, s) {
  if (!s.clip.dragging) return null;
  return h("div", { class: "drop", role: "status" }, h("p", {}, t("viewer.clip.drop")));
}
