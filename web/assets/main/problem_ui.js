// The problem-report screen: gathers the package (`problem_collect`), lists what it holds and saves it
// compressed (`problem_save`). "problem-open" brings it up for one session.
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorLine, errorText } from "../lib/errors.js";
import { formatSize } from "../lib/format.js";
import { packageData, packageName, partRows } from "./problem.js";

export function problemScreen(ctx) {
  const { t, invoke } = ctx;
  const root = h("section", { class: "screen problem", "aria-labelledby": "problem-title" });
  const sessionLine = h("p", { id: "problem-session" });
  const parts = h("ul", { id: "problem-parts", class: "problem-parts", "aria-label": t("problem.parts") });
  const status = h("div", { id: "problem-status", role: "status" });
  const error = h("div", { id: "problem-error", class: "field-error", role: "alert" });
  const collectBtn = h("button", { id: "problem-collect", type: "button", class: "primary" }, t("problem.collect"));
  const saveBtn = h("button", { id: "problem-save", type: "button", disabled: true }, t("problem.save"));
  const runCollect = busyControl(collectBtn);
  const runSave = busyControl(saveBtn);
  let manifest = null;
  let session = null;

  const fail = (err) => replace(error, ...errorLine(t, errorText(t, err)));

  collectBtn.addEventListener("click", async () => {
    replace(error);
    replace(status);
    const r = await runCollect(() => invoke("problem_collect"));
    if (r.skipped) return;
    if ("error" in r) {
      fail(r.error);
      return;
    }
    manifest = r.value;
    const rows = partRows(manifest);
    replace(parts, rows.length === 0 ? h("li", { class: "muted" }, t("problem.empty")) : rows.map((p) =>
      h("li", {}, h("span", { class: "kind" }, t(`problem.kind.${p.kind}`)), " ", h("span", { class: "name" }, p.name),
        " ", h("span", { class: "size" }, formatSize(p.bytes, document.documentElement.lang || "pl")))));
    saveBtn.disabled = false;
  });

  saveBtn.addEventListener("click", async () => {
    if (!manifest) return;
    replace(error);
    replace(status);
    const r = await runSave(async () => invoke("problem_save", {
      name: packageName(session), data: await packageData(manifest),
    }));
    if (r.skipped) return;
    if ("error" in r) {
      fail(r.error);
      return;
    }
    // null: the dialog was cancelled and nothing was written.
    if (typeof r.value === "string") replace(status, t("problem.saved", { path: r.value }));
  });

  replace(root,
    h("h1", { id: "problem-title", tabindex: "-1" }, t("problem.title")),
    h("article", { class: "card" },
      h("p", {}, t("problem.intro")), sessionLine,
      h("div", { class: "actions" }, collectBtn, saveBtn),
      parts, status, error));

  const update = (s) => {
    if (s.problemSession === session) return;
    session = s.problemSession;
    replace(sessionLine, session ? t("problem.for_session", { session }) : "");
  };
  return { root, update };
}
