// The banking warning of one session: which page is covered and why. Showing it anyway needs the person to tick
// that they understand the risk first; the window has no close control of its own.
import { invoke, listen } from "./bridge.js";
import { h, icon, replace } from "./lib/dom.js";
import { busyControl } from "./lib/busy.js";
import { errorLine, errorText } from "./lib/errors.js";
import { setupPage } from "./lib/page.js";

const params = new URLSearchParams(location.search);
const session = params.get("session") || "";
const site = params.get("site") || "";
let t = setupPage(invoke, listen, (next) => {
  t = next;
  render();
});

const shield = "M12 2 4 5v6c0 5 3.4 9.4 8 11 4.6-1.6 8-6 8-11V5l-8-3zm-1 5h2v6h-2V7zm0 8h2v2h-2v-2z";

function render() {
  const error = h("p", { id: "finance-error", class: "field-error", role: "alert" });
  const show = h("button", { id: "finance-show", type: "button", class: "danger", disabled: true }, t("fin.show"));
  const ack = h("input", { id: "finance-ack", type: "checkbox", on: { change: () => (show.disabled = !ack.checked) } });
  const run = busyControl(show);
  show.addEventListener("click", async () => {
    if (!ack.checked) return;
    replace(error);
    const r = await run(() => invoke("finance_show", { session, site }));
    // The control was disabled while the call ran; it stays usable only while the box is ticked.
    show.disabled = !ack.checked;
    if ("error" in r) replace(error, ...errorLine(t, errorText(t, r.error)));
  });
  const svg = icon(shield, 28);
  svg.setAttribute("class", "shield");
  const main = h("main", { class: "finance" },
    h("div", { class: "head" }, svg, h("h1", { id: "finance-title", tabindex: "-1" }, t("fin.title"))),
    h("p", { class: "site-line" }, t("fin.site"), " ", h("strong", { id: "finance-site" }, site)),
    h("p", { class: "why" }, t("fin.why")),
    h("div", { class: "choice" }, h("label", { class: "switch ack" }, ack, t("fin.ack")), show),
    error);
  replace(document.body, main);
  main.querySelector("#finance-title").focus();
}
render();
