// Blocking and reporting a device that called this computer, from the row of a list (a past session in History, a
// remembered computer in Security), and the two questions the Security tab asks before its own changes. Each action
// asks first, in words, what will happen, then hands its outcome, as text, to the list that shows it.
import { dialog, h } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorLine, errorText } from "../lib/errors.js";
import { formatId } from "../lib/format.js";
import { ABUSE_REASONS, abuseOutcome } from "./security.js";

// A question before an action that cannot be taken back from here.
export function confirmDialog(t, title, text, yes, returnTo) {
  return dialog((close) => [
    h("h2", {}, title),
    h("p", {}, text),
    h("div", { class: "actions" },
      h("button", { id: "confirm-cancel", type: "button", on: { click: () => close(false) } }, t("common.cancel")),
      h("button", { id: "confirm-yes", type: "button", class: "danger", on: { click: () => close(true) } }, yes)),
  ], { label: title, returnTo });
}

// The abuse report's category and free text, or null when the person cancels.
export function reportDialog(t, { name, fromId }, returnTo) {
  const select = h("select", { id: "abuse-reason" }, ABUSE_REASONS.map((r) => h("option", { value: r }, t(`sec.abuse_reason_${r}`))));
  const details = h("textarea", { id: "abuse-details", rows: 4, maxlength: 2000 });
  return dialog((close) => [
    h("h2", {}, t("sec.abuse_title")),
    h("p", {}, t("sec.abuse_text", { name: name || formatId(fromId) })),
    h("div", { class: "row field" }, h("label", { for: "abuse-reason" }, t("sec.abuse_reason")), select),
    h("div", { class: "row field" }, h("label", { for: "abuse-details" }, t("sec.abuse_details")), details),
    h("div", { class: "actions" },
      h("button", { id: "abuse-cancel", type: "button", on: { click: () => close(null) } }, t("common.cancel")),
      h("button", { id: "abuse-send", type: "button", class: "danger",
        on: { click: () => close({ reason: select.value, details: details.value }) } }, t("sec.abuse_send"))),
  ], { label: t("sec.abuse_title"), returnTo });
}

// "Name (123 456 789)", or the grouped ID alone for a device without a name; the ID never breaks across lines.
export function deviceLabel(t, fromId, name) {
  const id = formatId(fromId).replaceAll(" ", "\u00a0");
  return name ? t("block.device", { name, id }) : id;
}

// The row's Block button (or, for a device already blocked, its mark) and, given a session the host still knows,
// its Report button. `settle` receives each outcome as {failed, parts, acted}, `acted` telling that the host
// changed something, and null when a new action starts; `onDone` runs after the host acted.
export function deviceControls(ctx, { fromId, name, remembered, blocked, session, settle, onDone }) {
  const { t, invoke } = ctx;
  const device = deviceLabel(t, fromId, name);
  const failure = (err) => ({ failed: true, acted: false, parts: errorLine(t, errorText(t, err)) });
  const controls = [];
  if (blocked) {
    controls.push(h("span", { class: "badge blocked-mark" }, t("block.is_blocked")));
  } else {
    const block = h("button", { type: "button", class: "block danger", dataset: { id: fromId },
      "aria-label": t("block.button_label", { device }) }, t("block.button"));
    const run = busyControl(block);
    block.addEventListener("click", async () => {
      settle(null);
      const text = t(remembered ? "block.text_remembered" : "block.text", { device });
      if (!(await confirmDialog(t, t("block.title"), text, t("block.button"), block))) return;
      const res = await run(() => invoke("block_device", { fromId, name: name || "" }));
      if (res.skipped) return;
      if ("error" in res) return settle(failure(res.error));
      settle({ failed: false, acted: true, parts: [t(remembered ? "block.done_remembered" : "block.done", { device })] });
      await onDone?.();
    });
    controls.push(block);
  }
  if (session) {
    const report = h("button", { type: "button", class: "report", dataset: { id: fromId },
      "aria-label": t("block.report_label", { device }) }, t("block.report"));
    const run = busyControl(report);
    report.addEventListener("click", async () => {
      settle(null);
      const choice = await reportDialog(t, { name, fromId }, report);
      if (!choice) return;
      const res = await run(() => invoke("report_abuse", { session, reason: choice.reason, details: choice.details }));
      if (res.skipped) return;
      if ("error" in res) return settle(failure(res.error));
      const out = abuseOutcome(res.value);
      settle({ failed: out.failed, acted: out.key !== "sec.abuse_no_session",
        parts: [t(out.key), out.detail ? " " + t("common.detail", { detail: out.detail }) : ""] });
      await onDone?.();
    });
    controls.push(report);
  }
  return controls;
}
