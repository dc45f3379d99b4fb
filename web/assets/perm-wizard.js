// The permission wizard: what screen sharing and sound need on this desktop, one step per fact, with the
// desktop's screen-sharing consent asked for here. After a new consent the program must start again to use it.
// The window has no close button of its own.
import { invoke, listen } from "./bridge.js";
import { h, icon, replace } from "./lib/dom.js";
import { busyControl } from "./lib/busy.js";
import { errorLine, errorText } from "./lib/errors.js";
import { quiet, setupPage } from "./lib/page.js";
import { screenReady, viewOnly, wizardSteps } from "./perm-wizard/steps.js";
import { captureWords, inputWhy } from "./lib/capture.js";

let t = setupPage(invoke, listen, (next) => {
  t = next;
  render();
});

// `session`: the failure text of a running session's screen capture, as the host reports it.
const state = { status: null, granted: false, error: null, session: null };
const MARK = { ok: "M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z", todo: "M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16z",
  missing: "M11 7h2v6h-2zm0 8h2v2h-2z" };

const mark = (stateName) => icon(MARK[stateName], 20);

// What failed and what to do about it; the portal's own text only where the words cannot say more.
function failure(err) {
  if (typeof err !== "string" || t.has(err)) return errorText(t, err);
  const words = captureWords(err);
  return { text: `${t("wiz.consent_failed")} ${capitalised(t(words.why))} ${t(words.fix)}`, detail: words.detail };
}
const capitalised = (text) => text.charAt(0).toUpperCase() + text.slice(1);

function consentButton() {
  const button = h("button", { id: "wiz-allow", type: "button", class: "primary" }, t("wiz.allow"));
  const run = busyControl(button);
  button.addEventListener("click", async () => {
    state.error = null;
    replace(document.querySelector("#wiz-error"));
    document.querySelector("#wiz-waiting")?.removeAttribute("hidden");
    const r = await run(() => invoke("linux_request_consent"));
    if ("error" in r) {
      state.error = r.error;
    } else {
      state.granted = true;
      state.status = (await quiet(invoke("linux_status"))) || { ...state.status, consent: true };
    }
    render();
  });
  return button;
}

function stepItem(step) {
  const s = state.status;
  const detail = t(`wiz.${step.id}.${step.state}`, { session: s.session === "wayland" ? "Wayland" : "X11",
    why: step.reason ? t(inputWhy(step.reason)) : "" });
  return h("li", { class: ["step", step.state], dataset: { step: step.id, state: step.state } },
    mark(step.state),
    h("div", { class: "what" },
      h("h2", {}, t(`wiz.${step.id}`)),
      h("p", {}, detail),
      step.id === "consent" && step.state === "todo" ? h("div", { class: "actions" }, consentButton()) : null,
      step.id === "consent" && step.state === "todo" ? [
        h("p", { id: "wiz-waiting", class: "muted", role: "status", hidden: true }, t("wiz.waiting")),
        consentError()] : null));
}

// A failed consent stands under its button.
function consentError() {
  const error = h("p", { id: "wiz-error", class: "field-error", role: "alert" });
  // Kept as the portal's answer, so that a change of language words it anew.
  if (state.error !== null) replace(error, ...errorLine(t, failure(state.error)));
  return error;
}

function render() {
  const main = h("main", { class: "wizard" }, h("h1", { id: "wiz-title", tabindex: "-1" }, t("wiz.title")));
  if (!state.status) {
    main.append(h("p", { role: "status" }, t("wiz.reading")));
    replace(document.body, main);
    return;
  }
  const ready = screenReady(state.status) && !state.session;
  main.append(h("p", { id: "wiz-summary", class: ready ? "ready" : "", role: "status" },
    t(!ready ? "wiz.not_ready" : viewOnly(state.status) ? "wiz.ready_view_only" : "wiz.ready")));
  if (state.session) {
    const words = captureWords(state.session);
    main.append(h("section", { id: "wiz-session", class: "card", role: "alert", dataset: { cause: words.cause } },
      h("p", {}, t("wiz.session_failed", { why: t(words.why) })), h("p", {}, t(words.fix)),
      words.detail ? h("p", { class: "muted" }, t("common.detail", { detail: words.detail })) : null));
  }
  if (state.granted) {
    const restart = h("button", { id: "wiz-restart", type: "button", class: "primary" }, t("wiz.restart"));
    restart.addEventListener("click", () => {
      restart.disabled = true;
      // The program ends and starts again: no answer comes.
      invoke("app_restart").catch(() => (restart.disabled = false));
    });
    main.append(h("section", { class: "card restart" }, h("p", {}, t("wiz.restart_text")), h("div", { class: "actions" }, restart)));
  }
  main.append(h("ol", { class: "steps" }, wizardSteps(state.status).map(stepItem)));
  const focused = document.activeElement && document.activeElement.id;
  replace(document.body, main);
  const again = focused && document.getElementById(focused);
  (again || document.querySelector("#wiz-restart") || document.querySelector("#wiz-allow") || main.querySelector("h1")).focus();
}

const place = () => quiet(invoke("perm_wizard_place"));
let resizeTimer = null;
window.addEventListener("resize", () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(place, 200);
});

// A running session's capture failing, or working again.
listen("host-event", (e) => {
  const ev = e.payload || {};
  if (ev.type !== "capture_state") return;
  const text = typeof ev.state === "string" && ev.state !== "" ? ev.state : null;
  if (text === state.session) return;
  state.session = text;
  if (state.status) render();
});

async function start() {
  render();
  place();
  state.status = (await quiet(invoke("linux_status"))) || { session: "x11", pipewire: false, consent: false, audio: false };
  render();
}
start();
