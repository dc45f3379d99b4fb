// The recovery-key request: the drive, Ask and Cancel, the host's state in words and the key once the person at
// the computer passed it on.
import { h } from "../lib/dom.js";
import { errorLine, errorText } from "../lib/errors.js";

export function bitlockerBox(t, s, act) {
  if (!s.open) return null;
  const r = s.req;
  const waiting = r && ["sent", "awaiting_host", "reading", "shown", "hide_unconfirmed"].includes(r.state);
  const key = r ? `viewer.bitlocker.s.${r.state}` : null;
  return h("div", { class: "power-menu bitlocker", dataset: { role: "bitlocker" } },
    h("div", { class: "actions" },
      h("label", { class: "field" }, t("viewer.bitlocker.drive"), " ",
        h("input", { type: "text", size: "3", maxlength: "2", value: s.drive, dataset: { role: "bitlocker-drive" },
          on: { input: (e) => act.bitlockerDrive(e.target.value) } })),
      waiting
        ? h("button", { type: "button", dataset: { role: "bitlocker-cancel" }, on: { click: act.bitlockerCancel } }, t("common.cancel"))
        : h("button", { type: "button", class: "primary", dataset: { role: "bitlocker-ask" }, on: { click: act.bitlockerAsk } }, t("viewer.bitlocker.ask"))),
    r ? h("p", { class: "hint", role: "status", dataset: { role: "bitlocker-state", state: r.state } },
      t.has(key) ? t(key, { drive: r.drive }) : t("viewer.bitlocker.s.other", { drive: r.drive, state: r.state }),
      r.backedUp ? [" ", t("viewer.bitlocker.backed_up")] : null) : null,
    r && r.keys.length
      ? h("dl", { class: "keys", dataset: { role: "bitlocker-keys" } }, r.keys.map((k, i) => h("div", {}, h("dt", {}, k.id),
        h("dd", { class: "mono" }, k.key),
        h("dd", {}, h("button", { type: "button", dataset: { role: "bitlocker-save" }, on: { click: () => act.bitlockerSave(i) } },
          t("viewer.bitlocker.save"))))))
      : null,
    r && r.saved ? savedLine(t, r.saved) : null);
}

function savedLine(t, saved) {
  if (saved.error !== undefined) {
    return h("p", { class: "field-error", role: "alert", dataset: { role: "bitlocker-saved" } }, ...errorLine(t, errorText(t, saved.error)));
  }
  return h("p", { class: "hint", role: "status", dataset: { role: "bitlocker-saved" } },
    t(saved.ok ? "viewer.bitlocker.saved" : "viewer.bitlocker.save_cancelled"));
}
