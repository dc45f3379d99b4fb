// The power menu: one entry per action the host offers, a confirmation naming the remote computer, the host's
// answers, and the switch for locking the computer when the session ends with the host's notice.
import { h } from "../lib/dom.js";
import { privacyButton } from "./privacy_ui.js";

function answerText(t, action, a) {
  const name = t(`viewer.power.a.${action}`);
  if (a.state === "sent") return t("viewer.power.sent", { action: name });
  if (a.state === "awaiting_host") return t("viewer.power.awaiting_host", { action: name });
  if (a.state === "executing") return t(action === "restart" || action === "safe_mode" ? "viewer.power.executing_restart" : "viewer.power.executing", { action: name });
  const key = `viewer.power.why.${a.reason}`;
  return t(`viewer.power.${a.state}`, { action: name, reason: t.has(key) ? t(key) : t("viewer.why.other") });
}

export function powerAnswers(t, s) {
  const list = Object.entries(s.answers);
  if (!list.length) return null;
  return h("ul", { class: "power-answers", dataset: { role: "power-answers" } }, list.map(([action, a]) => {
    const bad = a.state === "failed" || a.state === "denied";
    return h("li", { class: bad ? "error" : "hint", role: bad ? "alert" : "status", dataset: { action, state: a.state } }, answerText(t, action, a));
  }));
}

function lockAfterLine(t, s, act) {
  if (!s.lockAfterOffered) return null;
  const shown = s.lockAsked ?? s.lockAfter ?? false;
  const note = s.lockAsked !== null ? t("viewer.power.lock_after.asked")
    : s.lockAfter === null ? null : t(s.lockAfter ? "viewer.power.lock_after.on" : "viewer.power.lock_after.off");
  return h("div", { class: "lock-after" },
    h("label", { class: "check" }, h("input", { type: "checkbox", checked: shown, dataset: { role: "lock-after" },
      on: { change: (e) => act.lockAfter(e.target.checked) } }), t("viewer.power.lock_after")),
    note ? h("p", { class: "hint", role: "status", dataset: { role: "lock-after-state" } }, note) : null);
}

export function powerMenu(t, s, act, computer) {
  if (!s.menu) return null;
  const confirm = s.confirm
    ? h("div", { class: "confirm", role: "alertdialog", "aria-modal": "false", dataset: { role: "power-confirm" } },
      h("p", {}, t(`viewer.power.confirm.${s.confirm}`, { computer })),
      h("div", { class: "actions" },
        h("button", { type: "button", dataset: { role: "power-no" }, on: { click: () => act.powerConfirm(false) } }, t("common.cancel")),
        h("button", { type: "button", class: "danger", dataset: { role: "power-yes" }, on: { click: () => act.powerConfirm(true) } },
          t(`viewer.power.a.${s.confirm}`))))
    : null;
  return h("div", { class: "power-menu", role: "menu", "aria-label": t("viewer.power"), dataset: { role: "power-menu" } },
    s.actions.length
      ? h("div", { class: "actions" }, s.actions.map((a) => h("button", { type: "button", role: "menuitem", dataset: { action: a },
        disabled: !!s.confirm, on: { click: () => act.powerAsk(a) } }, t(`viewer.power.a.${a}`))))
      : h("p", { class: "hint" }, t("viewer.power.none")),
    confirm,
    lockAfterLine(t, s, act),
    powerAnswers(t, s));
}

// The toolbar's entries of the console, typing, privacy mode and the power menu, each shown only when the host offers it.
export function remoteButtons(t, s, act) {
  const r = s.remote;
  if (!r) return [];
  return [
    r.console.available
      ? h("button", { type: "button", dataset: { role: "console" }, "aria-pressed": r.console.open ? "true" : "false", on: { click: act.console } },
        t("viewer.console"))
      : null,
    r.typing.offered
      ? h("button", { type: "button", dataset: { role: "type" }, "aria-pressed": r.typing.open ? "true" : "false", on: { click: () => act.type() } },
        t("viewer.type"))
      : null,
    r.display.offered
      ? h("button", { type: "button", dataset: { role: "fit" }, "aria-pressed": r.display.fit ? "true" : "false", disabled: r.display.stopped,
        title: t(r.display.stopped ? "viewer.fit.stopped" : "viewer.fit.hint"), on: { click: () => act.fit(!r.display.fit) } }, t("viewer.fit"))
      : null,
    privacyButton(t, r.privacy, act, !!(s.perm && s.perm.input)),
    r.bitlocker.offered
      ? h("button", { type: "button", dataset: { role: "bitlocker-open" }, "aria-pressed": r.bitlocker.open ? "true" : "false",
        on: { click: act.bitlocker } }, t("viewer.bitlocker"))
      : null,
    r.power.actions.length || r.power.lockAfterOffered
      ? h("button", { type: "button", dataset: { role: "power" }, "aria-haspopup": "menu", "aria-expanded": r.power.menu ? "true" : "false",
        on: { click: act.power } }, t("viewer.power"))
      : null,
  ];
}

// The host's answer to a resolution request.
export function resizeNote(t, d) {
  const n = d.notice;
  if (!n && !d.stopped) return null;
  const text = d.stopped && (!n || !d.fit) ? t("viewer.fit.stopped")
    : n.changed ? t("viewer.fit.changed", { w: n.w, h: n.h, ow: n.original_w, oh: n.original_h })
      : t("viewer.fit.unchanged", { w: n.w, h: n.h });
  return h("div", { class: "notice told", role: "status", dataset: { role: "resize-state" } }, text);
}
