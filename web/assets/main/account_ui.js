// The Security tab's account section: whether this computer is bound to an account and how, binding it with a
// sign-in token (from a sign-in link or typed) or by pinning the account's key with a device certificate,
// removing the binding, the alias on the service, and this computer's key to read out to a technician.
// While `account_change_blocked` names a reason, the controls that change the binding stay off and say why.
// The signed-in account's recovery key, kept with the account's data, is saved from here to a private text file;
// it is never shown in the page.
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { quiet } from "../lib/page.js";
import { accountRecovery, apiBase, keyGroups, recoveryFileName, recoveryFileText, validToken } from "./security.js";

export function accountSection(ctx, { section, confirm, showError, alertBox, statusBox }) {
  const { t, invoke, app } = ctx;

  const stateLine = h("p", { id: "acct-state" });
  const keysNotice = h("p", { id: "acct-no-keys", class: "banner", role: "note", hidden: true }, t("acct.no_service_keys"));
  const heldLine = h("p", { id: "acct-held", class: "field-error", role: "alert" });

  // Binding with a token. A token from a sign-in link is a credential: it is kept in this closure only, never
  // shown, and dropped once used.
  let linkToken = null;
  const linkLine = h("p", { id: "acct-link", class: "muted", hidden: true }, t("acct.link_waiting"));
  const tokenInput = h("input", { id: "acct-token", type: "password", autocomplete: "off", spellcheck: "false" });
  const bindBtn = h("button", { id: "acct-bind", type: "submit", class: "primary" }, t("acct.bind"));
  const bindError = alertBox("acct-bind-error");
  const bindStatus = statusBox("acct-bind-status");
  const runBind = busyControl(bindBtn);
  const bind = async () => {
    const token = linkToken ?? tokenInput.value.trim();
    tokenInput.value = "";
    linkToken = null;
    linkLine.hidden = true;
    replace(bindError);
    replace(bindStatus);
    if (!validToken(token)) {
      replace(bindError, t("acct.token_invalid"));
      tokenInput.focus();
      return;
    }
    const api = apiBase(app.get().config?.signal_url);
    if (!api) {
      replace(bindError, t("err.server_url"));
      return;
    }
    const r = await runBind(() => invoke("host_confirm_account", { api, token }));
    if (r.skipped) return;
    if ("error" in r) return showError(bindError, r.error);
    replace(bindStatus, t("acct.bound_now"));
    await readState();
  };
  const bindForm = h("form", { id: "acct-bind-form", novalidate: true, on: { submit: (e) => { e.preventDefault(); bind(); } } },
    h("div", { class: "row field" }, h("label", { for: "acct-token" }, t("acct.token")), tokenInput),
    linkLine, h("div", { class: "actions" }, bindBtn), bindError, bindStatus);
  // A sign-in link the person chose to follow (see banners.js): bound only when they press Bind.
  const takeLogin = (token) => {
    linkToken = token;
    linkLine.hidden = false;
    bindBtn.focus();
  };

  // Pinning the account key: the key and the certificate the account signed for this computer.
  const pubInput = h("input", { id: "acct-pub", type: "text", autocomplete: "off", spellcheck: "false" });
  const certInput = h("textarea", { id: "acct-cert", rows: 3, spellcheck: "false" });
  const pinBtn = h("button", { id: "acct-pin", type: "submit" }, t("acct.pin"));
  const pinError = alertBox("acct-pin-error");
  const runPin = busyControl(pinBtn);
  const pin = async () => {
    replace(pinError);
    let cert = null;
    try {
      cert = JSON.parse(certInput.value);
    } catch {
      cert = null;
    }
    if (!cert || typeof cert.payload !== "string" || typeof cert.sig !== "string" || pubInput.value.trim() === "") {
      replace(pinError, t("acct.cert_invalid"));
      return;
    }
    const r = await runPin(() => invoke("host_pin_account_key", { accountPub: pubInput.value.trim(), cert }));
    if (r.skipped) return;
    if ("error" in r) return showError(pinError, r.error);
    pubInput.value = "";
    certInput.value = "";
    await readState();
  };
  const pinForm = h("form", { id: "acct-pin-form", novalidate: true, on: { submit: (e) => { e.preventDefault(); pin(); } } },
    h("div", { class: "row field" }, h("label", { for: "acct-pub" }, t("acct.pub")), pubInput),
    h("div", { class: "row field" }, h("label", { for: "acct-cert" }, t("acct.cert")), certInput),
    h("div", { class: "actions" }, pinBtn), pinError);
  const pinDetails = h("details", { id: "acct-pin-details" }, h("summary", {}, t("acct.pin_title")), pinForm);

  const unpinBtn = h("button", { id: "acct-unpin", type: "button", class: "danger" }, t("acct.unpin"));
  const unpinError = alertBox("acct-unpin-error");
  const runUnpin = busyControl(unpinBtn);
  unpinBtn.addEventListener("click", async () => {
    replace(unpinError);
    if (!(await confirm(t("acct.unpin_title"), t("acct.unpin_text"), t("acct.unpin"), unpinBtn))) return;
    const r = await runUnpin(() => invoke("host_unpin_account", { elevate: false }));
    if ("error" in r) return showError(unpinError, r.error);
    await readState();
  });

  // The alias on the service; the service's verdict comes in the answer's body.
  const aliasInput = h("input", { id: "acct-alias", type: "text", autocomplete: "off", spellcheck: "false" });
  const aliasBtn = h("button", { id: "acct-alias-save", type: "submit" }, t("acct.alias_save"));
  const aliasError = alertBox("acct-alias-error");
  const aliasStatus = statusBox("acct-alias-status");
  const runAlias = busyControl(aliasBtn);
  const saveAlias = async () => {
    replace(aliasError);
    replace(aliasStatus);
    const r = await runAlias(() => invoke("host_set_alias", { alias: aliasInput.value.trim() }));
    if (r.skipped) return;
    if ("error" in r) return showError(aliasError, r.error);
    const { status, body } = r.value || {};
    if (status >= 200 && status <= 299 && typeof body?.alias === "string") {
      replace(aliasStatus, t("acct.alias_saved", { alias: body.alias }));
    } else {
      // The service's reason in words where the page knows it; its code never shows.
      const reason = body && typeof body.error === "string" ? body.error : "";
      const why = /^[a-z_]+$/.test(reason) && t.has(`acct.alias_why.${reason}`) ? t(`acct.alias_why.${reason}`) : null;
      replace(aliasError, t("acct.alias_refused"), ...(why ? [" ", why] : []));
    }
  };
  const aliasForm = h("form", { id: "acct-alias-form", class: "inline-form", novalidate: true,
    on: { submit: (e) => { e.preventDefault(); saveAlias(); } } },
  h("label", { for: "acct-alias" }, t("acct.alias")), aliasInput, aliasBtn);

  // This computer's key, grouped to be read out.
  const keyLine = h("p", { id: "acct-key", class: "key" });

  const syncBtn = h("button", { id: "acct-sync", type: "button" }, t("acct.sync"));
  const syncError = alertBox("acct-sync-error");
  const runSync = busyControl(syncBtn);
  syncBtn.addEventListener("click", async () => {
    replace(syncError);
    const r = await runSync(() => invoke("security_sync"));
    if ("error" in r) return showError(syncError, r.error);
    if (r.value && typeof r.value === "object") app.set({ config: r.value });
    await readState();
  });

  const readState = async () => {
    const [status, held] = await Promise.all([quiet(invoke("account_status")), quiet(invoke("account_change_blocked"))]);
    app.set({ account: status, accountHeld: typeof held === "string" ? held : null });
  };
  const readKey = async () => {
    const pub = await quiet(invoke("host_identity_pub"));
    replace(keyLine, typeof pub === "string" ? keyGroups(pub) : t("acct.key_unknown"));
  };

  // The account's recovery key, when the account's data hold one: read at the press, written, and let go.
  const recoveryBox = h("div", { id: "acct-recovery", hidden: true });
  const recoveryBtn = h("button", { id: "acct-recovery-save", type: "button" }, t("acct.recovery_save"));
  const recoveryError = alertBox("acct-recovery-error");
  const recoveryStatus = statusBox("acct-recovery-status");
  const runRecovery = busyControl(recoveryBtn);
  recoveryBtn.addEventListener("click", async () => {
    replace(recoveryError);
    replace(recoveryStatus);
    const r = await runRecovery(async () => {
      const found = accountRecovery(await invoke("secret_get", { name: "account" }));
      if (!found) return "gone";
      const content = recoveryFileText(t, found);
      return invoke("recovery_key_save", { name: recoveryFileName(found.email), content });
    });
    if (r.skipped) return;
    if ("error" in r) return showError(recoveryError, r.error);
    if (r.value === "gone") {
      recoveryBox.hidden = true;
      return;
    }
    replace(recoveryStatus, t(r.value === true ? "acct.recovery_saved" : "acct.recovery_not_saved"));
  });
  recoveryBox.append(h("h3", {}, t("acct.recovery_title")), h("p", { class: "muted" }, t("acct.recovery_intro")),
    h("div", { class: "actions" }, recoveryBtn), recoveryError, recoveryStatus);
  const readRecovery = async () => {
    recoveryBox.hidden = !accountRecovery(await quiet(invoke("secret_get", { name: "account" })));
  };

  const root = section("account", "acct.title",
    stateLine, keysNotice, heldLine, bindForm, pinDetails,
    h("div", { class: "actions" }, unpinBtn), unpinError,
    aliasForm, aliasError, aliasStatus,
    h("h3", {}, t("acct.key_title")), h("p", { class: "muted" }, t("acct.key_intro")), keyLine,
    h("div", { class: "actions" }, syncBtn), syncError, recoveryBox);

  let last = null;
  const update = (s) => {
    const a = s.account || null;
    const key = JSON.stringify([a, s.accountHeld]);
    if (key === last) return;
    last = key;
    const state = !a ? "acct.state_unknown" : a.logged_out ? "acct.state_logged_out" : a.bound ? "acct.state_bound"
      : a.pinned ? "acct.state_pinned" : "acct.state_none";
    replace(stateLine, t(state));
    keysNotice.hidden = !a || a.service_keys !== false;
    const held = s.accountHeld;
    replace(heldLine, held ? t(held) : "");
    for (const el of [tokenInput, bindBtn, pubInput, certInput, pinBtn]) el.disabled = !!held;
    unpinBtn.hidden = !a || (!a.bound && !a.pinned);
  };
  const shown = () => {
    readState();
    readKey();
    readRecovery();
  };
  return { root, update, shown, takeLogin };
}
