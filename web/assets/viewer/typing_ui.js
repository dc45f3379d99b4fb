// The typing panel: a text typed on the remote computer key by key (with its progress and Stop) or put in as
// text, Ctrl+Alt+Del when the host offers it; and the notice that a text field is focused there.
import { h } from "../lib/dom.js";
import { TYPE_TEXT_MAX, textLength } from "./typing.js";

function stateLine(t, s) {
  const line = (cls, role, ...children) => h("div", { class: `req ${cls}`, role, dataset: { role: "type-state", phase: s.phase } }, ...children);
  switch (s.phase) {
    case "sent":
    case "typing":
      return line("running", "status", h("progress", { "aria-label": t("viewer.type.progress") }),
        h("span", { class: "note" }, t("viewer.type.typing", { count: s.total })));
    case "done":
      return line("done", "status", h("progress", { max: "1", value: "1", "aria-label": t("viewer.type.progress") }),
        h("span", { class: "note" }, t("viewer.type.done", { count: s.n })));
    case "stopped":
      return line("stopped", "status", t(s.reason === "blocked" ? "viewer.type.blocked" : "viewer.type.stopped", { n: s.n, count: s.total }));
    case "busy":
    case "empty":
    case "too_long":
      return line("refused", "alert", t(`viewer.type.${s.phase}`));
    default:
      return null;
  }
}

export function typingPanel(t, s, act, draft) {
  const running = s.phase === "typing" || s.phase === "sent";
  let counter;
  const count = (text) => t("viewer.type.count", { n: textLength(text), max: TYPE_TEXT_MAX });
  return h("aside", { class: "typing", "aria-label": t("viewer.type"), dataset: { role: "type-panel" } },
    h("h2", {}, t("viewer.type")),
    h("label", { class: "field" }, t("viewer.type.text"),
      h("textarea", { rows: "4", dataset: { role: "type-text" }, value: draft,
        on: { input: (e) => {
          act.typeEdit(e.target.value);
          counter.textContent = count(e.target.value);
        } } })),
    h("p", { class: "hint", ref: (el) => (counter = el) }, count(draft)),
    h("div", { class: "actions" },
      running
        ? h("button", { type: "button", dataset: { role: "type-stop" }, on: { click: act.typeStop } }, t("viewer.type.stop"))
        : h("button", { type: "button", class: "primary", dataset: { role: "type-keys" }, on: { click: act.typeKeys } }, t("viewer.type.keys")),
      h("button", { type: "button", dataset: { role: "type-insert" }, disabled: running, on: { click: act.typeInsert } }, t("viewer.type.insert")),
      s.cad ? h("button", { type: "button", dataset: { role: "cad" }, on: { click: act.cad } }, t("viewer.type.cad")) : null),
    stateLine(t, s));
}

// Shown while the host reports a focused text field: offers the typing panel.
export function focusNote(t, s, act) {
  if (!s.focus || s.open) return null;
  return h("div", { class: "notice", role: "status", dataset: { role: "text-focus" } },
    h("span", {}, t("viewer.type.focus")), " ",
    h("button", { type: "button", dataset: { role: "text-focus-type" }, on: { click: () => act.type(true) } }, t("viewer.type.open")));
}
