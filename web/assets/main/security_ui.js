// The Security tab: who may reach this computer. The unattended-access password and its allow list, the
// remembered computers (each of which can also be blocked), the blocked devices and the account binding. Every
// change goes through its command and the tab shows only what the answers say; a refusal stands next to the control
// that made the call.
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorLine, errorText } from "../lib/errors.js";
import { formatDate, formatId } from "../lib/format.js";
import {
  abuseOutcome, addEntries, blockableId, blockedIds, blockedRows, entryKind, passwordProblem, passwordStrength,
  reportableFor, trustedRows,
} from "./security.js";
import { accountSection } from "./account_ui.js";
import { keyFileSection } from "./keyfile_ui.js";
import { confirmDialog, deviceControls, reportDialog } from "./device_ui.js";
import { unreadableBox } from "./unreadable_ui.js";

const STRENGTH = ["sec.pw_weak", "sec.pw_fair", "sec.pw_good", "sec.pw_strong"];

export function securityScreen(ctx) {
  const { t, invoke, app, reload } = ctx;
  const lang = () => document.documentElement.lang || "pl";
  const showError = (box, err) => replace(box, ...errorLine(t, errorText(t, err)));
  const alertBox = (id) => h("div", { id, class: "field-error", role: "alert" });
  const statusBox = (id) => h("div", { id, class: "muted", role: "status" });

  const confirm = (title, text, yes, returnTo) => confirmDialog(t, title, text, yes, returnTo);

  const section = (id, title, ...body) =>
    h("section", { id: `sec-${id}`, class: "card security-section", "aria-labelledby": `sec-${id}-title` },
      h("h2", { id: `sec-${id}-title`, tabindex: "-1" }, t(title)), body);

  // The unattended-access password. The fields are emptied as soon as their text has been read, whatever the
  // outcome: the password leaves the page with the call and is kept nowhere.
  const pwState = h("p", { id: "sec-pw-state" });
  const pwNew = h("input", { id: "sec-pw-new", type: "password", autocomplete: "new-password" });
  const pwConfirm = h("input", { id: "sec-pw-confirm", type: "password", autocomplete: "new-password" });
  const pwStrength = h("p", { id: "sec-pw-strength", class: "muted", "aria-live": "polite" });
  const pwError = alertBox("sec-pw-error");
  const pwStatus = statusBox("sec-pw-status");
  const pwSave = h("button", { id: "sec-pw-save", type: "submit", class: "primary" });
  const pwRemove = h("button", { id: "sec-pw-remove", type: "button", class: "danger" }, t("sec.pw_remove"));
  const runSave = busyControl(pwSave);
  const runRemove = busyControl(pwRemove);
  const showStrength = () => {
    const pw = pwNew.value;
    replace(pwStrength, pw === "" ? "" : t("sec.pw_strength", { level: t(STRENGTH[passwordStrength(pw)]) }));
    if (pw !== "") pwStrength.dataset.level = String(passwordStrength(pw));
  };
  pwNew.addEventListener("input", showStrength);
  const setPassword = async (run, password) => {
    replace(pwError);
    replace(pwStatus);
    const r = await run(() => invoke("set_password", { password, elevate: false }));
    if (r.skipped) return false;
    if ("error" in r) {
      showError(pwError, r.error);
      return false;
    }
    await reload.config();
    return true;
  };
  const savePassword = async () => {
    // Enter while a call runs sends nothing more.
    if (pwSave.disabled) return;
    const pw = pwNew.value;
    const again = pwConfirm.value;
    pwNew.value = "";
    pwConfirm.value = "";
    showStrength();
    const problem = passwordProblem(pw, again);
    if (problem) {
      replace(pwError, t(problem, { min: 8 }));
      pwNew.focus();
      return;
    }
    if (await setPassword(runSave, pw)) replace(pwStatus, t("sec.pw_saved"));
  };
  pwRemove.addEventListener("click", async () => {
    if (!(await confirm(t("sec.pw_remove_title"), t("sec.pw_remove_text"), t("sec.pw_remove"), pwRemove))) return;
    if (await setPassword(runRemove, null)) replace(pwStatus, t("sec.pw_removed"));
  });
  const pwForm = h("form", { id: "sec-pw-form", novalidate: true, on: { submit: (e) => { e.preventDefault(); savePassword(); } } },
    h("div", { class: "row field" }, h("label", { for: "sec-pw-new" }, t("sec.pw_new")), pwNew),
    h("div", { class: "row field" }, h("label", { for: "sec-pw-confirm" }, t("sec.pw_confirm")), pwConfirm),
    pwStrength, pwError,
    h("div", { class: "actions" }, pwSave, pwRemove), pwStatus);

  // The allow list. The page reads the entries as the host does, so a refused one is named with its reason;
  // after a change the host registers again, and the next registration means the server has the list.
  const allowList = h("ul", { id: "sec-allow-list", class: "sec-list" });
  const allowInput = h("input", { id: "sec-allow-input", type: "text", autocomplete: "off", spellcheck: "false" });
  const allowAdd = h("button", { id: "sec-allow-add", type: "submit" }, t("sec.allow_add"));
  const allowError = alertBox("sec-allow-error");
  const allowStatus = statusBox("sec-allow-status");
  const runAdd = busyControl(allowAdd);
  const sendAllow = async (run, list) => {
    replace(allowError);
    const r = await run(() => invoke("set_unattended_allow", { list, elevate: false }));
    if (r.skipped) return false;
    if ("error" in r) {
      showError(allowError, r.error);
      return false;
    }
    app.set({ allowSync: "pending", ...(r.value && typeof r.value === "object" ? { config: r.value } : {}) });
    return true;
  };
  const addAllow = async () => {
    const current = app.get().config?.unattended_allow || [];
    const next = addEntries(current, allowInput.value);
    if (next.problem) {
      replace(allowError, t(next.problem.reason, { entry: next.problem.text, max: 200 }));
      allowInput.focus();
      return;
    }
    if (await sendAllow(runAdd, next.list)) allowInput.value = "";
    allowInput.focus();
  };
  const allowForm = h("form", { id: "sec-allow-form", class: "inline-form", novalidate: true,
    on: { submit: (e) => { e.preventDefault(); addAllow(); } } },
  h("label", { for: "sec-allow-input" }, t("sec.allow_label")), allowInput, allowAdd);
  const renderAllow = (list) => {
    if (list.length === 0) return replace(allowList, h("li", { class: "muted" }, t("sec.allow_none")));
    replace(allowList, list.map((entry) => {
      // A device's ID reads grouped, in the button's label as in the line.
      const shown = entryKind(entry) === "device" ? formatId(entry) : entry;
      const btn = h("button", { type: "button", class: "small", dataset: { entry },
        "aria-label": t("sec.allow_remove_label", { entry: shown }) }, t("sec.remove"));
      const run = busyControl(btn);
      btn.addEventListener("click", async () => {
        const ok = await sendAllow(run, (app.get().config?.unattended_allow || []).filter((e) => e !== entry));
        if (ok) allowInput.focus();
      });
      return h("li", {}, h("span", { class: "kind" }, t(`sec.allow_kind_${entryKind(entry)}`)),
        h("span", { class: "what" }, shown), btn);
    }));
  };

  // Remembered computers and blocked devices, each row with its own error line. A remembered computer that was
  // blocked or reported leaves the list, so what the host did is said under the list.
  const trustedBox = h("div", { id: "sec-trusted-list" });
  const trustedError = alertBox("sec-trusted-error");
  const trustedStatus = statusBox("sec-trusted-status");
  const blockedBox = h("div", { id: "sec-blocked-list" });
  const who = (name, alias, id) => [h("span", { class: "who" }, name || formatId(id)),
    alias ? h("span", { class: "muted" }, ` (${alias})`) : null];
  const rowItem = (attrs, facts, actions, error, status) =>
    h("li", attrs, h("div", { class: "facts" }, facts), h("div", { class: "row-actions" }, actions), error, status);

  const renderTrusted = (list, blocked, heard) => {
    const rows = trustedRows(list);
    if (rows.length === 0) return replace(trustedBox, h("p", { class: "muted" }, t("sec.trusted_none")));
    replace(trustedBox, h("ul", { class: "sec-list rows" }, rows.map((r) => {
      const error = h("div", { class: "field-error", role: "alert" });
      const btn = h("button", { type: "button", class: "danger revoke", dataset: { id: r.id } }, t("sec.trusted_revoke"));
      const run = busyControl(btn);
      const device = blockableId(r.fromId) ? deviceControls(ctx, {
        fromId: r.fromId, name: r.name, remembered: true, blocked: blocked.has(r.fromId),
        session: reportableFor(heard, r.fromId, Date.now()),
        settle: (out) => {
          for (const box of [error, trustedError, trustedStatus]) replace(box);
          if (out) replace(!out.acted ? error : out.failed ? trustedError : trustedStatus, ...out.parts);
        },
        onDone: async () => {
          await Promise.all([reload.trusted(), reload.blocked()]);
          document.getElementById("sec-trusted-title")?.focus();
        },
      }) : [];
      btn.addEventListener("click", async () => {
        for (const box of [error, trustedError, trustedStatus]) replace(box);
        const name = r.name || formatId(r.fromId);
        if (!(await confirm(t("sec.trusted_revoke_title"), t("sec.trusted_revoke_text", { name }), t("sec.trusted_revoke"), btn))) return;
        const res = await run(() => invoke("trusted_revoke", { fromId: r.id }));
        if ("error" in res) return showError(error, res.error);
        await reload.trusted();
        document.getElementById("sec-trusted-title")?.focus();
      });
      // An unattended invitation nobody has used yet stands for no device: it has neither name nor ID to show.
      const unused = r.invite && !blockableId(r.fromId);
      const facts = [unused && !r.name ? h("span", { class: "who" }, t("sec.trusted_invite_unused")) : who(r.name, r.alias, r.fromId),
        unused ? null : h("span", { class: "id-small" }, formatId(r.fromId)),
        r.invite ? h("span", { class: "badge" }, t("sec.trusted_invite")) : null,
        r.fullControl ? h("span", { class: "badge" }, t("sec.trusted_full")) : null,
        r.since ? h("span", { class: "muted" }, t("sec.since", { date: formatDate(r.since, lang()) })) : null,
        r.expiresAt ? h("span", { class: "muted" }, t("sec.expires", { date: formatDate(r.expiresAt, lang()) })) : null];
      return rowItem({ dataset: { id: r.id } }, facts, [...device, btn], error, null);
    })));
  };

  const renderBlocked = (list, sessions) => {
    const rows = blockedRows(list);
    if (rows.length === 0) return replace(blockedBox, h("p", { class: "muted" }, t("sec.blocked_none")));
    replace(blockedBox, h("ul", { class: "sec-list rows" }, rows.map((r) => {
      const error = h("div", { class: "field-error", role: "alert" });
      const status = h("div", { class: "muted", role: "status" });
      const unblock = h("button", { type: "button", class: "unblock", dataset: { id: r.fromId } }, t("sec.blocked_unblock"));
      const runUnblock = busyControl(unblock);
      unblock.addEventListener("click", async () => {
        replace(error);
        const name = r.name || formatId(r.fromId);
        if (!(await confirm(t("sec.blocked_unblock_title"), t("sec.blocked_unblock_text", { name }), t("sec.blocked_unblock"), unblock))) return;
        const res = await runUnblock(() => invoke("unblock_device", { fromId: r.fromId }));
        if (res.skipped) return;
        if ("error" in res) return showError(error, res.error);
        await reload.blocked();
        document.getElementById("sec-blocked-title")?.focus();
      });
      const session = sessions[r.fromId];
      let report = null;
      if (session) {
        report = h("button", { type: "button", class: "report", dataset: { id: r.fromId } }, t("sec.abuse_open"));
        const runReport = busyControl(report);
        report.addEventListener("click", async () => {
          replace(error);
          replace(status);
          const choice = await reportDialog(t, r, report);
          if (!choice) return;
          const res = await runReport(() => invoke("report_abuse", { session, reason: choice.reason, details: choice.details }));
          if (res.skipped) return;
          if ("error" in res) return showError(error, res.error);
          const out = abuseOutcome(res.value);
          const text = [t(out.key), out.detail ? " " + t("common.detail", { detail: out.detail }) : ""];
          replace(out.failed ? error : status, ...text);
        });
      }
      const facts = [who(r.name, r.alias, r.fromId), h("span", { class: "id-small" }, formatId(r.fromId)),
        r.withAccount ? h("span", { class: "badge warn" }, t("sec.blocked_account")) : null,
        r.since ? h("span", { class: "muted" }, t("sec.blocked_since", { date: formatDate(r.since, lang()) })) : null];
      return rowItem({ dataset: { id: r.fromId } }, facts, [report, unblock], error, status);
    })));
  };

  // A list that could not be read is said above it: the empty list below it is not what was there.
  const trustedLost = unreadableBox(t, "trusted", "sec-trusted-unreadable");
  const blockedLost = unreadableBox(t, "blocked", "sec-blocked-unreadable");

  const account = accountSection(ctx, { section, confirm, showError, alertBox, statusBox });
  const keyFile = keyFileSection(ctx, { section, alertBox });
  const root = h("section", { class: "screen security", "aria-labelledby": "security-title" },
    h("h1", { id: "security-title", tabindex: "-1" }, t("sec.title")),
    section("unattended", "sec.unattended", h("p", { class: "muted" }, t("sec.unattended_intro")), pwState, pwForm),
    section("allow", "sec.allow", h("p", { class: "muted" }, t("sec.allow_intro")), allowList, allowForm, allowError,
      allowStatus),
    section("trusted", "sec.trusted", h("p", { class: "muted" }, t("sec.trusted_intro")), trustedLost.root, trustedBox,
      trustedError, trustedStatus),
    section("blocked", "sec.blocked", h("p", { class: "muted" }, t("sec.blocked_intro")), blockedLost.root, blockedBox),
    account.root, keyFile.root);

  // Each part is rebuilt only when its own data changed, so typing and focus survive other updates.
  let last = {};
  const changed = (name, value) => {
    const key = JSON.stringify(value);
    if (last[name] === key) return false;
    last[name] = key;
    return true;
  };
  const update = (s) => {
    const cfg = s.config || {};
    if (changed("pw", cfg.has_password ?? null)) {
      replace(pwState, t(cfg.has_password ? "sec.pw_is_set" : "sec.pw_not_set"));
      replace(pwSave, t(cfg.has_password ? "sec.pw_change" : "sec.pw_set"));
      pwRemove.hidden = !cfg.has_password;
    }
    if (changed("allow", cfg.unattended_allow || [])) renderAllow(cfg.unattended_allow || []);
    if (changed("sync", s.allowSync)) {
      replace(allowStatus, s.allowSync === "pending" ? t("sec.allow_pending") : s.allowSync === "server"
        ? t("sec.allow_on_server") : "");
    }
    trustedLost.update(s.unreadable);
    blockedLost.update(s.unreadable);
    // The heard sessions matter to the remembered computers only as the ones each could still be reported for.
    const heard = s.heard || [];
    const reportFor = trustedRows(s.trusted).map((r) => reportableFor(heard, r.fromId, Date.now()));
    if (changed("trusted", [s.trusted, [...blockedIds(s.blocked)], reportFor])) {
      renderTrusted(s.trusted, blockedIds(s.blocked), heard);
    }
    if (changed("blocked", [s.blocked, s.deviceSessions])) renderBlocked(s.blocked, s.deviceSessions || {});
    account.update(s);
  };
  // Lists are read whenever the tab is shown: they change from sessions and reports.
  const shown = () => {
    reload.trusted();
    reload.blocked();
    account.shown();
  };
  return { root, update, shown, takeLogin: account.takeLogin };
}
