// The help pop-up: a new request has come into the technician's help queue. It shows the request's category and
// excerpt as text, opens the queue in the main window or closes, and sizes its window to its content.
import { invoke, listen } from "./bridge.js";
import { h, replace } from "./lib/dom.js";
import { busyControl } from "./lib/busy.js";
import { errorLine, errorText } from "./lib/errors.js";
import { quiet, setupPage } from "./lib/page.js";
import { popupSize, windowOps } from "./lib/win.js";

const params = new URLSearchParams(location.search);
const request = { id: params.get("id") || "", category: params.get("category") || "", excerpt: params.get("excerpt") || "" };
const win = windowOps(invoke);
let t = setupPage(invoke, listen, (next) => {
  t = next;
  render();
});

async function fit(main) {
  const r = main.getBoundingClientRect();
  const scale = (await quiet(win.scaleFactor(), 1)) || 1;
  const size = popupSize(r.width, r.height, scale);
  await quiet(win.setSize(size.width, size.height));
}

function render() {
  const error = h("p", { id: "help-error", class: "field-error", role: "alert" });
  const act = (button, call) => {
    const run = busyControl(button);
    button.addEventListener("click", async () => {
      const r = await run(call);
      if ("error" in r) {
        replace(error, ...errorLine(t, errorText(t, r.error)));
        fit(main);
      }
    });
  };
  const open = h("button", { id: "help-open", type: "button", class: "primary" }, t("hp.open"));
  const close = h("button", { id: "help-close", type: "button" }, t("common.close"));
  act(open, () => invoke("help_popup_open"));
  act(close, () => invoke("help_popup_close"));
  const main = h("main", { class: "help-popup" },
    h("h1", { id: "help-title" }, t("hp.title")),
    request.category ? h("p", { id: "help-category", class: "category" }, request.category) : null,
    request.excerpt ? h("blockquote", { id: "help-excerpt", class: "excerpt" }, request.excerpt) : null,
    h("div", { class: "actions" }, close, open),
    error);
  replace(document.body, main);
  fit(main);
}

document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape") return;
  e.preventDefault();
  document.querySelector("#help-close")?.click();
});
render();
