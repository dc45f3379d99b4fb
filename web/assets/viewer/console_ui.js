// The remote console's panel: the shell choice and Open, the state of the request, the output pane, the input
// line (Enter runs, Up/Down recall, Ctrl+C cancels), the exit code and Close.
import { h } from "../lib/dom.js";

const REASONED = ["failed", "denied", "closed"];

function reasonText(t, phase, reason) {
  const key = `viewer.console.why.${reason}`;
  return t(`viewer.console.${phase}`, { reason: t.has(key) ? t(key) : t("viewer.why.other") });
}

function stateLine(t, s) {
  let text = null;
  let alert = false;
  if (s.phase === "asking") text = t("viewer.console.asking");
  else if (s.phase === "awaiting_host") text = t("viewer.console.awaiting_host");
  else if (s.phase === "open") text = t(s.elevated ? "viewer.console.open_admin" : "viewer.console.open", { shell: s.shell });
  else if (REASONED.includes(s.phase)) {
    text = reasonText(t, s.phase, s.reason);
    alert = s.phase !== "closed";
  }
  if (!text) return null;
  return h("p", { class: alert ? "error" : "hint", role: alert ? "alert" : "status", dataset: { role: "console-state", phase: s.phase } }, text);
}

function windowLine(t, s) {
  const w = s.window;
  if (!w) return null;
  const text = w.state === "failed" ? reasonText(t, "window_failed", w.reason) : t(`viewer.console.window_${w.state}`);
  return h("p", { class: w.state === "failed" ? "error" : "hint", role: w.state === "failed" ? "alert" : "status",
    dataset: { role: "console-window-state", state: w.state } }, text);
}

function exitLine(t, s) {
  if (s.running) return h("p", { class: "hint", role: "status", dataset: { role: "console-exit", state: "running" } }, t("viewer.console.running"));
  const e = s.exit;
  if (!e) return null;
  let text;
  if (e.error) {
    const key = `viewer.console.err.${e.error}`;
    text = t("viewer.console.exit_error", { error: t.has(key) ? t(key) : e.error });
  } else if (e.cancelled) text = t("viewer.console.exit_cancelled");
  else if (e.timeout) text = t("viewer.console.exit_timeout");
  else text = t("viewer.console.exit_code", { code: e.code === null ? "–" : String(e.code) });
  const notes = e.truncated ? [" ", t("viewer.console.truncated")] : [];
  return h("p", { class: e.error || (e.code !== null && e.code !== 0) ? "error" : "hint", role: "status",
    dataset: { role: "console-exit", code: e.code === null ? "" : String(e.code) } }, text, ...notes);
}

function inputLine(t, s, act, draft) {
  const onKey = (e) => {
    const el = e.target;
    if (e.key === "Enter") {
      e.preventDefault();
      if (act.consoleRun(el.value)) el.value = "";
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      el.value = act.consoleRecall(e.key === "ArrowUp" ? -1 : 1, el.value);
      el.setSelectionRange(el.value.length, el.value.length);
    } else if (e.ctrlKey && !e.altKey && !e.shiftKey && (e.key === "c" || e.key === "C") && s.running && el.selectionStart === el.selectionEnd) {
      // Ctrl+C copies a selection as usual; with nothing selected it stops the running command.
      e.preventDefault();
      act.consoleCancel();
    }
  };
  return h("div", { class: "console-input" },
    h("span", { class: "prompt", "aria-hidden": "true" }, "$"),
    h("input", { type: "text", value: draft, autocomplete: "off", spellcheck: "false", "aria-label": t("viewer.console.input"),
      placeholder: t(s.running ? "viewer.console.input_busy" : "viewer.console.input"), disabled: s.phase !== "open",
      dataset: { role: "console-input" }, on: { keydown: onKey, input: (e) => act.consoleType(e.target.value) } }));
}

export function consolePanel(t, s, act, draft) {
  const live = s.phase === "open" || s.phase === "asking" || s.phase === "awaiting_host";
  const head = live
    ? h("div", { class: "actions" },
      s.running ? h("button", { type: "button", dataset: { role: "console-cancel" }, on: { click: act.consoleCancel } }, t("viewer.console.cancel")) : null,
      h("button", { type: "button", dataset: { role: "console-close" }, on: { click: act.consoleClose } }, t("viewer.console.close")))
    : h("div", { class: "actions" },
      s.shells.length > 1
        ? h("label", { class: "field" }, t("viewer.console.shell"),
          h("select", { dataset: { role: "console-shell" }, on: { change: (e) => act.consolePick(e.target.value) } },
            s.shells.map((x) => h("option", { value: x, selected: x === s.shell }, x))))
        : null,
      h("button", { type: "button", class: "primary", dataset: { role: "console-open" }, disabled: !s.available, on: { click: act.consoleStart } },
        t("viewer.console.start", { shell: s.shell || "–" })),
      s.windowOffered
        ? h("button", { type: "button", dataset: { role: "console-window" }, disabled: !!(s.window && s.window.state === "asking"),
          on: { click: act.consoleWindow } }, t("viewer.console.window"))
        : null);
  const pane = h("pre", { class: "console-out", dataset: { role: "console-out" }, tabindex: "0", "aria-label": t("viewer.console.output"),
    "aria-live": "off" }, s.lines.join("\n"));
  // The newest output stays in view once the pane is in the page.
  queueMicrotask(() => {
    pane.scrollTop = pane.scrollHeight;
  });
  return h("aside", { class: "console", "aria-label": t("viewer.console"), dataset: { role: "console-panel" } },
    h("h2", {}, t("viewer.console")),
    s.available ? null : h("p", { class: "hint" }, t("viewer.console.unavailable")),
    head,
    stateLine(t, s),
    windowLine(t, s),
    pane,
    exitLine(t, s),
    inputLine(t, s, act, draft));
}
