// The report panel of the viewer: the technician's texts for the service report, saved as a PDF where the
// technician chooses. The texts live in `form` so that rebuilding the panel keeps what was typed.
import { h } from "../lib/dom.js";
import { errorLine, errorText } from "../lib/errors.js";
import { REPORT_FIELDS } from "./report.js";

// The logo: our own button opening the system's file dialog, the logo kept (shown small) and its Remove button,
// and why a file was not taken.
function logoField(t, r, act, form) {
  const pick = h("button", { type: "button", dataset: { role: "report-logo" }, disabled: !!r.logoPicking,
    "aria-describedby": "report-logo-label", on: { click: act.reportLogoPick } }, t("viewer.report.logo_pick"));
  return h("div", { class: "field logo" },
    h("span", { id: "report-logo-label", class: "label" }, t("viewer.report.logo")), pick,
    form.logo ? h("div", { class: "logo-kept" },
      h("img", { src: `data:image/jpeg;base64,${form.logo}`, alt: t("viewer.report.logo"), dataset: { role: "report-logo-kept" } }),
      h("button", { type: "button", dataset: { role: "report-logo-remove" }, on: { click: act.reportLogoClear } }, t("viewer.report.logo_remove"))) : null,
    r.logoError ? h("p", { class: "error", role: "alert", dataset: { role: "report-logo-error" } }, t("viewer.report.logo_bad")) : null);
}

export function reportPanel(t, s, act, form) {
  const r = s.report || {};
  const field = (key, multi) => {
    const attrs = { dataset: { role: `report-${key}` }, value: form[key] || "", on: { input: (e) => (form[key] = e.target.value) } };
    return h("label", { class: "field" }, t(`viewer.report.${key}`), multi ? h("textarea", { rows: "3", ...attrs }) : h("input", { type: "text", ...attrs }));
  };
  let note = null;
  if (r.error !== undefined) {
    note = h("p", { class: "error", role: "alert", dataset: { role: "report-result" } }, t("viewer.report.not_saved"), " ",
      ...errorLine(t, errorText(t, r.error)));
  }
  else if (r.saved) note = h("p", { class: "hint", role: "status", dataset: { role: "report-result" } }, t("viewer.report.saved"));
  return h("aside", { class: "report", "aria-label": t("viewer.report") },
    h("h2", {}, t("viewer.report")),
    field("tech", false),
    field("company", false),
    field("contact", false),
    logoField(t, r, act, form),
    REPORT_FIELDS.map((k) => field(k, true)),
    h("p", { class: "hint" }, t("viewer.report.shots", { count: s.shotCount || 0 })),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "primary", dataset: { role: "report-save" }, disabled: !!r.busy, on: { click: act.reportSave } },
        t("viewer.report.save"))),
    note);
}
