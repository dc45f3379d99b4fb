// The permission wizard: what screen sharing and sound need on this desktop, one step per fact, with the
// desktop's screen-sharing consent asked for here. After a new consent the program must start again to use it.
// The window has no close button of its own.
import { invoke, listen } from "./bridge.js";
import { h, icon, replace } from "./lib/dom.js";
import { busyControl } from "./lib/busy.js";
import { errorLine, errorText } from "./lib/errors.js";
import { quiet, setupPage } from "./lib/page.js";
import { screenReady, wizardSteps } from "./perm-wizard/steps.js";

let t = setupPage(invoke, listen, (next) => {
  t = next;
  render();
});

const state = { status: null, granted: false, error: null };
const MARK = { ok: "M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z", todo: "M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16z",
  missing: "M11 7h2v6h-2zm0 8h2v2h-2z" };

const mark = (stateName) => icon(MARK[stateName], 20);

function failure(err) {
  // The portal's own failures ("portal: …") are not keys: one sentence, the raw text as the detail.
  if (typeof err === "string" && err.startsWith("portal:")) return { text: t("wiz.consent_failed"), detail: err };
  return errorText(t, err);
}

function consentButton() {
  const button = h("button", { id: "wiz-allow", type: "button", class: "primary" }, t("wiz.allow"));
  const run = busyControl(button);
  button.addEventListener("click", async () => {
    state.error = null;
    replace(document.querySelector("#wiz-error"));
    document.querySelector("#wiz-waiting")?.removeAttribute("hidden");
    const r = await run(() => invoke("linux_request_consent"));
    if ("error" in r) {
      state.error = failure(r.error);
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
  const detail = t(`wiz.${step.id}.${step.state}`, { session: s.session === "wayland" ? "Wayland" : "X11" });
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
  if (state.error) replace(error, ...errorLine(t, state.error));
  return error;
}

function render() {
  const main = h("main", { class: "wizard" }, h("h1", { id: "wiz-title", tabindex: "-1" }, t("wiz.title")));
  if (!state.status) {
    main.append(h("p", { role: "status" }, t("wiz.reading")));
    replace(document.body, main);
    return;
  }
  const ready = screenReady(state.status);
  main.append(h("p", { id: "wiz-summary", class: ready ? "ready" : "", role: "status" },
    t(ready ? "wiz.ready" : "wiz.not_ready")));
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

async function start() {
  render();
  place();
  state.status = (await quiet(invoke("linux_status"))) || { session: "x11", pipewire: false, consent: false, audio: false };
  render();
}
start();
