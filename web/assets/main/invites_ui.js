// The Invitations tab: create an invitation (the service makes it and gives its link, this computer's host
// service then knows it), copy its link, list and revoke invitations, open an invitation link that was sent
// here, ask for quick help, and the technician's help queue. Each action calls its command once; a refusal
// stands beside the control that made the call.
import { dialog, h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorLine, errorText } from "../lib/errors.js";
import { formatDate, formatId } from "../lib/format.js";
import {
  EXPIRY_HOURS, HELP_TICKET_SECS, INVITE_PERMS, LIMIT_MINUTES, apiOutcome, helpRows, inviteLimits, inviteRecord,
  inviteRequest, inviteRows, resolvedInvite,
} from "./invites.js";
import { unreadableBox } from "./unreadable_ui.js";

const nowSecs = () => Math.floor(Date.now() / 1000);

export function invitesScreen(ctx) {
  const { t, invoke } = ctx;
  const quiet = (p) => p.catch(() => null);
  const lang = () => document.documentElement.lang || "pl";
  const alertBox = (id) => h("div", { id, class: "field-error", role: "alert" });
  const statusBox = (id) => h("div", { id, class: "muted", role: "status" });
  const showError = (box, err) => replace(box, ...errorLine(t, errorText(t, err)));
  // A service refusal: its own code's text when there is one, else the status.
  const showApiError = (box, out) => {
    if (out.fallback && t.has(out.error)) return replace(box, t(out.error));
    replace(box, t("err.api_status", { status: out.status ?? "?" }));
  };
  // One call of the service's invitation API through the host: {ok, body} or {error} shown in `box`; `missing`
  // is what a 404 means for this call.
  const api = async (run, box, method, path, body, missing) => {
    const r = await run(() => invoke("invite_api", { method, path, body: body ?? null }));
    if (r.skipped) return null;
    if ("error" in r) {
      showError(box, r.error);
      return null;
    }
    const out = apiOutcome(r.value, missing);
    if (out.error) {
      showApiError(box, out);
      return null;
    }
    return out;
  };
  const copyButton = (id, text, said) => {
    const btn = h("button", { id, type: "button" }, t("inv.copy"));
    btn.addEventListener("click", () => {
      invoke("clip_write", { text }).then(() => replace(said, t("inv.copied")), () => replace(said, t("inv.copy_failed")));
    });
    return btn;
  };
  // A service link on the web opens in the desktop's browser, which the shell allows for the product's own sites only;
  // a refusal stands beside the button.
  const openWebButton = (id, url, box) => {
    if (!/^https:\/\//.test(url)) return null;
    const btn = h("button", { id, type: "button" }, t("inv.open_web"));
    const run = busyControl(btn);
    btn.addEventListener("click", async () => {
      replace(box);
      const r = await run(() => invoke("open_https", { url }));
      if ("error" in r) showError(box, r.error);
    });
    return btn;
  };
  const limitsList = (row, id) => h("ul", { class: "inv-limits", ...(id ? { id } : {}) }, inviteLimits(row, nowSecs()).map((l) => {
    const params = { ...l.params };
    if (params.list) params.list = params.list.map((k) => t(`inv.perm_${k}`)).join(", ");
    if (params.at) params.at = formatDate(params.at, lang());
    return h("li", {}, t(l.key, params));
  }));
  const section = (id, title, ...body) =>
    h("section", { id: `inv-sec-${id}`, class: "card security-section", "aria-labelledby": `inv-${id}-title` },
      h("h2", { id: `inv-${id}-title`, tabindex: "-1" }, t(title)), body);

  // Creating: the service first (it makes the id and the link), then this computer's host service, which
  // admits the invitation's guest by the record.
  const perms = INVITE_PERMS.map((k) => h("input", { id: `inv-perm-${k}`, type: "checkbox", checked: k === "input" }));
  const expiry = h("select", { id: "inv-expiry" }, EXPIRY_HOURS.map((n) =>
    h("option", { value: String(n), selected: n === 24 }, t(`inv.expiry_${n}`))));
  const limit = h("select", { id: "inv-limit" }, LIMIT_MINUTES.map((n) =>
    h("option", { value: String(n) }, n ? t("inv.limit_minutes", { count: n }) : t("inv.limit_none"))));
  const askBox = h("input", { id: "inv-ask", type: "checkbox", checked: true });
  const unattended = h("input", { id: "inv-unattended", type: "checkbox" });
  unattended.addEventListener("change", () => {
    askBox.disabled = unattended.checked;
    if (unattended.checked) askBox.checked = false;
  });
  const note = h("input", { id: "inv-note", type: "text", maxlength: 200, autocomplete: "off" });
  const create = h("button", { id: "inv-create", type: "submit", class: "primary" }, t("inv.create"));
  const createError = alertBox("inv-create-error");
  const created = h("div", { id: "inv-created" });
  const runCreate = busyControl(create);
  const form = () => ({
    perm: Object.fromEntries(INVITE_PERMS.map((k, i) => [k, perms[i].checked])),
    expiryHours: Number(expiry.value), limitMinutes: Number(limit.value),
    requireAccept: askBox.checked, unattended: unattended.checked, note: note.value,
  });
  // An unattended invitation's PIN, when the service gave one, is shown once beside its link: the guest needs both.
  const showCreated = (row, pin) => {
    const said = statusBox("inv-copy-status");
    const openError = alertBox("inv-open-web-error");
    const link = h("input", { id: "inv-link", type: "text", readonly: true, value: row.link || "" });
    replace(created, h("div", { class: "inv-result" },
      h("p", {}, t("inv.created")),
      h("div", { class: "inline-form" }, link, copyButton("inv-copy", row.link || "", said),
        openWebButton("inv-open-web", row.link || "", openError)),
      openError,
      pin ? h("p", { id: "inv-pin" }, t("inv.pin", { pin })) : null,
      limitsList(row, "inv-created-limits"), said));
  };
  const createInvite = async () => {
    if (create.disabled) return;
    replace(createError);
    replace(created);
    const f = form();
    const now = nowSecs();
    const request = inviteRequest(f, now);
    const out = await api(runCreate, createError, "POST", "/invites", request);
    if (!out) return;
    // The limits shown are the ones asked for; the service adds the id and the link.
    const row = inviteRows([{ ...request, ...out.body, created_at: now }])[0];
    if (!row || !row.link) return replace(createError, t("inv.bad_answer"));
    const r = await runCreate(() => invoke("register_invite", { invite: inviteRecord(row, f, now) }));
    if ("error" in r) {
      showError(createError, r.error);
      // The service's invitation would let nobody in here: take it back rather than leave a dead link.
      quiet(invoke("invite_api", { method: "DELETE", path: `/invites/${row.id}`, body: null }));
      return;
    }
    const pin = typeof out.body?.pin === "string" && /^[0-9A-Za-z]{4,12}$/.test(out.body.pin) ? out.body.pin : null;
    showCreated(row, pin);
    note.value = "";
    loadList();
  };
  const check = (input, key) => h("label", { class: "check" }, input, " ", t(key));
  const createForm = h("form", { id: "inv-form", novalidate: true, on: { submit: (e) => { e.preventDefault(); createInvite(); } } },
    h("fieldset", { class: "inv-perms" }, h("legend", {}, t("inv.perms")), INVITE_PERMS.map((k, i) => check(perms[i], `inv.perm_${k}`))),
    h("div", { class: "row field" }, h("label", { for: "inv-expiry" }, t("inv.expiry")), expiry),
    h("div", { class: "row field" }, h("label", { for: "inv-limit" }, t("inv.limit_label")), limit),
    h("div", { class: "row" }, check(askBox, "inv.ask")),
    h("div", { class: "row" }, check(unattended, "inv.unattended_opt")),
    h("div", { class: "row field" }, h("label", { for: "inv-note" }, t("inv.note")), note),
    createError, h("div", { class: "actions" }, create), created);

  // The list and revoking: the service forgets the invitation, then this computer's host service.
  const listBox = h("div", { id: "inv-list-box" });
  const listError = alertBox("inv-list-error");
  // The invitations this computer kept could not be read: the service still lists them, but this computer no
  // longer knows them.
  const listLost = unreadableBox(t, "invites", "inv-unreadable");
  const refresh = h("button", { id: "inv-refresh", type: "button" }, t("inv.refresh"));
  const runList = busyControl(refresh);
  const confirm = (title, text, yes, returnTo) => dialog((close) => [
    h("h2", {}, title), h("p", {}, text),
    h("div", { class: "actions" },
      h("button", { id: "confirm-cancel", type: "button", on: { click: () => close(false) } }, t("common.cancel")),
      h("button", { id: "confirm-yes", type: "button", class: "danger", on: { click: () => close(true) } }, yes)),
  ], { label: title, returnTo });
  const renderList = (rows) => {
    if (rows.length === 0) return replace(listBox, h("p", { id: "inv-none", class: "muted" }, t("inv.none")));
    replace(listBox, h("ul", { id: "inv-list", class: "sec-list rows" }, rows.map((row) => {
      const error = h("div", { class: "field-error", role: "alert" });
      const said = h("div", { class: "muted", role: "status" });
      const revoke = h("button", { type: "button", class: "danger revoke" }, t("inv.revoke"));
      const run = busyControl(revoke);
      revoke.addEventListener("click", async () => {
        replace(error);
        if (!(await confirm(t("inv.revoke_title"), t("inv.revoke_text", { note: row.note || row.link || row.id }), t("inv.revoke"), revoke))) return;
        // A service that no longer knows the invitation has forgotten it already: this computer forgets it too.
        const r = await run(() => invoke("invite_api", { method: "DELETE", path: `/invites/${row.id}`, body: null }));
        if (r.skipped) return;
        if ("error" in r) return showError(error, r.error);
        const out = apiOutcome(r.value);
        if (out.error && out.status !== 404) return showApiError(error, out);
        await run(() => invoke("forget_invite", { id: row.id }));
        loadList();
        document.getElementById("inv-list-title")?.focus();
      });
      return h("li", { dataset: { id: row.id } },
        h("div", { class: "facts" },
          row.note ? h("span", { class: "who" }, row.note) : null,
          h("span", { class: "inv-link-text" }, row.link || row.id),
          row.uses !== null ? h("span", { class: "muted" }, t("inv.uses", { count: row.uses })) : null,
          limitsList(row)),
        h("div", { class: "row-actions" }, row.link ? copyButton(`inv-copy-${row.id}`, row.link, said) : null, revoke),
        error, said);
    })));
  };
  const loadList = async () => {
    replace(listError);
    const out = await api(runList, listError, "GET", "/invites");
    if (out) renderList(inviteRows(out.body));
  };
  refresh.addEventListener("click", loadList);

  // An invitation link received by mail or chat: handed to the program like a link from the browser, so it is
  // shown and confirmed in the same banner before anything connects.
  const linkInput = h("input", { id: "inv-open-url", type: "text", autocomplete: "off", spellcheck: "false" });
  const linkOpen = h("button", { id: "inv-open", type: "submit" }, t("inv.open"));
  const linkError = alertBox("inv-open-error");
  const runOpen = busyControl(linkOpen);
  const openLink = async () => {
    replace(linkError);
    const r = await runOpen(() => invoke("open_invite_link", { url: linkInput.value.trim() }));
    if (r.skipped) return;
    if ("error" in r) return showError(linkError, r.error);
    if (r.value !== true) return replace(linkError, t("inv.open_bad"));
    linkInput.value = "";
  };
  const openForm = h("form", { id: "inv-open-form", class: "inline-form", novalidate: true, on: { submit: (e) => { e.preventDefault(); openLink(); } } },
    h("label", { for: "inv-open-url" }, t("inv.open_label")), linkInput, linkOpen);

  // Following an invitation, once the person said so in the banner: the service names the computer and the
  // invitation, and the viewer connects with it.
  const followStatus = statusBox("inv-follow-status");
  const followError = alertBox("inv-follow-error");
  const runFollow = busyControl(linkOpen);
  const follow = async (code) => {
    replace(followError);
    replace(followStatus);
    // The service answers the invitation's target (the computer and the invitation's id) for its link's code.
    const out = await api(runFollow, followError, "POST", `/invites/${encodeURIComponent(code)}/target`, null,
      "inv.api_not_found");
    if (!out) return;
    const inv = resolvedInvite(out.body);
    if (!inv) return replace(followError, t("inv.bad_answer"));
    const r = await runFollow(() => invoke("open_viewer", { target: inv.target, password: null, ticket: inv.id }));
    if ("error" in r) return showError(followError, r.error);
    replace(followStatus, t("inv.following", { name: inv.name || formatId(inv.target) }));
  };

  // Quick help. Asking: the service queues the request and this computer's host service holds a ticket, so the
  // technician who takes it comes in without the consent window. The queue: the technician's open requests.
  const ask = h("button", { id: "help-ask", type: "button" }, t("inv.help_ask"));
  const askCategory = h("input", { id: "help-category-input", type: "text", maxlength: 80, autocomplete: "off" });
  const askError = alertBox("help-ask-error");
  const askStatus = statusBox("help-ask-status");
  const runAsk = busyControl(ask);
  ask.addEventListener("click", async () => {
    replace(askError);
    replace(askStatus);
    const out = await api(runAsk, askError, "POST", "/help/requests", { category: askCategory.value.trim() || null });
    if (!out) return;
    const id = out.body && typeof out.body.id === "string" ? out.body.id : null;
    if (!id) return replace(askError, t("inv.bad_answer"));
    const r = await runAsk(() => invoke("help_ticket", { requestId: id, ttlSecs: HELP_TICKET_SECS }));
    if ("error" in r) return showError(askError, r.error);
    askCategory.value = "";
    replace(askStatus, t("inv.help_asked"));
  });
  const queueBox = h("div", { id: "help-queue-box" });
  const queueError = alertBox("help-queue-error");
  const queueRefresh = h("button", { id: "help-queue-refresh", type: "button" }, t("inv.refresh"));
  const runQueue = busyControl(queueRefresh);
  const renderQueue = (rows) => {
    if (rows.length === 0) return replace(queueBox, h("p", { id: "help-queue-none", class: "muted" }, t("inv.queue_none")));
    replace(queueBox, h("ul", { id: "help-queue", class: "sec-list rows" }, rows.map((row) => {
      const error = h("div", { class: "field-error", role: "alert" });
      const connect = h("button", { type: "button", class: "primary", disabled: !row.fromId }, t("inv.help_connect"));
      const run = busyControl(connect);
      // Taking the request first: the service then lets this technician in on the asker's ticket, and nobody
      // else takes it meanwhile.
      connect.addEventListener("click", async () => {
        replace(error);
        const out = await api(run, error, "POST", `/help/requests/${row.id}/confirm`, null, "inv.help_gone");
        if (!out) return;
        const r = await run(() => invoke("open_viewer", { target: row.fromId, password: null }));
        if ("error" in r) showError(error, r.error);
      });
      return h("li", { dataset: { id: row.id } },
        h("div", { class: "facts" },
          h("span", { class: "who" }, row.name || (row.fromId ? formatId(row.fromId) : "")),
          row.category ? h("span", { class: "badge" }, row.category) : null,
          row.createdAt ? h("span", { class: "muted" }, formatDate(row.createdAt, lang())) : null,
          row.excerpt ? h("blockquote", { class: "excerpt" }, row.excerpt) : null),
        h("div", { class: "row-actions" }, connect), error);
    })));
  };
  const loadQueue = async () => {
    replace(queueError);
    const out = await api(runQueue, queueError, "GET", "/help/requests");
    if (out) renderQueue(helpRows(out.body));
  };
  queueRefresh.addEventListener("click", loadQueue);

  const root = h("section", { class: "screen invites", "aria-labelledby": "invites-title" },
    h("h1", { id: "invites-title", class: "visually-hidden", tabindex: "-1" }, t("nav.invites")),
    section("create", "inv.create_title", h("p", { class: "muted" }, t("inv.create_text")), createForm),
    section("list", "inv.list_title", listLost.root, h("div", { class: "actions" }, refresh), listError, listBox),
    section("follow", "inv.open_title", openForm, linkError, followError, followStatus),
    section("help", "inv.help_title",
      // What asking lets in is said before the button, not after it.
      h("p", { id: "help-ask-text", class: "muted" }, t("inv.help_text")),
      h("div", { class: "inline-form" }, h("label", { for: "help-category-input" }, t("inv.help_category")), askCategory, ask),
      askError, askStatus,
      h("h3", { id: "help-queue-title", tabindex: "-1" }, t("inv.queue_title")),
      h("div", { class: "actions" }, queueRefresh), queueError, queueBox));

  let loaded = false;
  const shown = () => {
    if (loaded) return;
    loaded = true;
    loadList();
    loadQueue();
  };
  const showQueue = () => {
    loadQueue();
    document.getElementById("help-queue-title")?.focus();
  };
  return { root, update: (s) => listLost.update(s.unreadable), shown, follow, showQueue };
}
