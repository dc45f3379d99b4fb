// The History tab: past sessions from the journals, newest first and a page at a time; one session opened shows
// its entries, its recordings (play, show in the folder), its report and the way to report a problem with it. The
// device that called this computer in a session can be blocked from its entry, and reported while the host still
// knows the session.
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { endReasonText, errorLine, errorText } from "../lib/errors.js";
import { durationText, formatDate, formatId, formatSize } from "../lib/format.js";
import { callerOf, entryLines, historyPage, historyRows, pastReport, recordingPaths } from "./history.js";
import { blockedIds, reportable, trustedRows } from "./security.js";
import { deviceControls } from "./device_ui.js";
import { reportName } from "../viewer/report.js";

export function historyScreen(ctx) {
  const { t, invoke, app, reload } = ctx;
  const lang = () => document.documentElement.lang || "pl";
  const showError = (box, err) => replace(box, ...errorLine(t, errorText(t, err)));
  const when = (ms) => formatDate(Math.floor(ms / 1000), lang());
  // The other side by name, else by its ID grouped as IDs are written everywhere.
  const whoOf = (r) => r.peerName || (r.peerId ? formatId(r.peerId) : "") || t("hist.unknown");
  let rows = [];
  let page = 0;
  let openFile = null;
  // What blocking or reporting from an entry came to, by journal file, kept while the list is drawn again.
  const outcomes = new Map();

  const listError = h("div", { id: "hist-error", class: "field-error", role: "alert" });
  const listBox = h("div", { id: "hist-list-box" });
  const pager = h("div", { id: "hist-pager", class: "actions" });
  const detail = h("section", { id: "hist-detail", class: "card", "aria-labelledby": "hist-detail-title", hidden: true });
  const refresh = h("button", { id: "hist-refresh", type: "button" }, t("inv.refresh"));
  const runList = busyControl(refresh);

  const renderList = () => {
    const view = historyPage(rows, page);
    page = view.page;
    if (rows.length === 0) {
      replace(listBox, h("p", { id: "hist-none", class: "muted" }, t("hist.none")));
      replace(pager);
      return;
    }
    const s = app.get();
    const blocked = blockedIds(s.blocked);
    const remembered = new Set(trustedRows(s.trusted).map((r) => r.fromId));
    const now = Date.now();
    replace(listBox, h("ul", { id: "hist-list", class: "sec-list rows" }, view.rows.map((r) => {
      const open = h("button", { type: "button", class: "open", "aria-pressed": String(r.file === openFile),
        on: { click: () => openSession(r, open) } }, t("hist.open"));
      const error = h("div", { class: "field-error", role: "alert" });
      const status = h("div", { class: "muted", role: "status" });
      const show = (out) => {
        replace(error);
        replace(status);
        if (out) replace(out.failed ? error : status, ...out.parts);
      };
      show(outcomes.get(r.file));
      const caller = callerOf(r);
      const device = caller ? deviceControls(ctx, {
        ...caller, remembered: remembered.has(caller.fromId), blocked: blocked.has(caller.fromId),
        session: r.session && reportable(s.heard || [], r.session, now) ? r.session : null,
        settle: (out) => {
          if (out) outcomes.set(r.file, out);
          else outcomes.delete(r.file);
          show(out);
        },
        onDone: async () => {
          await Promise.all([reload.blocked(), reload.trusted()]);
          // The entry was drawn again: its Block became the blocked mark.
          const li = [...listBox.querySelectorAll("#hist-list > li")].find((x) => x.dataset.file === r.file);
          li?.querySelector("button.open")?.focus();
        },
      }) : [];
      return h("li", { dataset: { file: r.file } },
        h("div", { class: "facts" },
          h("span", { class: "badge" }, t(r.viewer ? "hist.role_viewer" : "hist.role_host")),
          h("span", { class: "who" }, whoOf(r)),
          r.peerName && r.peerId ? h("span", { class: "id-small" }, formatId(r.peerId)) : null,
          h("span", { class: "muted" }, when(r.started)),
          h("span", { class: "muted duration" }, durationText(t, r.durationS)),
          r.complete ? null : h("span", { class: "muted" }, t("hist.open_end"))),
        h("div", { class: "row-actions" }, open, device), error, status);
    })));
    replace(pager,
      h("button", { id: "hist-newer", type: "button", disabled: !view.newer, on: { click: () => { page -= 1; renderList(); } } }, t("hist.newer")),
      h("span", { class: "muted" }, t("hist.page", { page: view.page + 1, pages: view.pages })),
      h("button", { id: "hist-older", type: "button", disabled: !view.older, on: { click: () => { page += 1; renderList(); } } }, t("hist.older")));
  };

  const load = async () => {
    replace(listError);
    const r = await runList(() => invoke("journal_list"));
    if (r.skipped) return;
    if ("error" in r) return showError(listError, r.error);
    rows = historyRows(r.value);
    renderList();
  };
  // The entries' controls follow the blocked list, the remembered computers and the sessions the host still knows.
  let drawnFor = null;
  const update = (s) => {
    const heard = s.heard || [];
    const key = JSON.stringify([[...blockedIds(s.blocked)], trustedRows(s.trusted).map((r) => r.fromId),
      rows.filter((r) => callerOf(r) && reportable(heard, r.session, Date.now())).map((r) => r.file)]);
    if (key === drawnFor) return;
    drawnFor = key;
    if (rows.length) renderList();
  };
  refresh.addEventListener("click", load);

  // One recording: what the folder says of it, and play or show it.
  const recordingItem = (path) => {
    const error = h("div", { class: "field-error", role: "alert" });
    const name = h("span", { class: "who" }, path.split("/").pop());
    const size = h("span", { class: "muted" });
    const act = (key, cls, call) => {
      const b = h("button", { type: "button", class: cls }, t(key));
      const run = busyControl(b);
      b.addEventListener("click", async () => {
        replace(error);
        const r = await run(call);
        if ("error" in r) showError(error, r.error);
      });
      return b;
    };
    const item = h("li", { dataset: { path } }, h("div", { class: "facts" }, name, size),
      h("div", { class: "row-actions" }, act("hist.rec_play", "play primary", () => invoke("rec_play", { path })),
        act("hist.rec_reveal", "reveal", () => invoke("rec_reveal", { path }))), error);
    invoke("rec_file_info", { path }).then((info) => {
      if (info && typeof info.name === "string") replace(name, info.name);
      if (info && typeof info.size === "number") replace(size, formatSize(info.size, lang()));
    }, (err) => {
      item.classList.add("missing");
      showError(error, err);
    });
    return item;
  };

  const openSession = async (row, button) => {
    openFile = row.file;
    for (const b of listBox.querySelectorAll("button.open")) b.setAttribute("aria-pressed", String(b === button));
    const error = h("div", { id: "hist-detail-error", class: "field-error", role: "alert" });
    const title = h("h2", { id: "hist-detail-title", tabindex: "-1" }, t("hist.detail_title", { who: whoOf(row) }));
    detail.hidden = false;
    replace(detail, title, h("p", { class: "muted" }, t("hist.loading")));
    // What this computer recorded of a session it was helped in is kept by the program, not in the journal.
    const kept = !row.viewer && row.session ? invoke("rec_list", { session: row.session }).catch(() => []) : [];
    const r = await busyControl(button)(() => invoke("journal_read", { file: row.file }));
    const keptPaths = await kept;
    if (openFile !== row.file || r.skipped) return;
    if ("error" in r) {
      replace(detail, title, error);
      return showError(error, r.error);
    }
    const entries = Array.isArray(r.value) ? r.value : [];
    const lines = entryLines(entries, t);
    // The computer's name the journal's head knows, when the list had none.
    const head = entries.find((e) => e && e.k === "journal") || {};
    const named = row.peerName || (typeof head.target_name === "string" && head.target_name)
      || (typeof head.host_name === "string" && head.host_name) || (typeof head.peer_name === "string" && head.peer_name) || "";
    if (named && !row.peerName) replace(title, t("hist.detail_title", { who: named }));
    const paths = recordingPaths(entries, keptPaths);

    const reportBtn = h("button", { id: "hist-report", type: "button" }, t("hist.report"));
    const reportBox = h("div", { id: "hist-report-box" });
    const runReport = busyControl(reportBtn);
    reportBtn.addEventListener("click", async () => {
      replace(reportBox);
      const doc = pastReport(row, entries, t);
      const res = await runReport(() => invoke("report_pdf", { json: JSON.stringify(doc) }));
      if ("error" in res) return showError(reportBox, res.error);
      if (typeof res.value !== "string") return replace(reportBox, t("err.unknown"));
      const bytes = Uint8Array.from(atob(res.value), (c) => c.charCodeAt(0));
      const url = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
      replace(reportBox, h("a", { id: "hist-report-link", href: url, download: reportName(row.peerId, new Date(row.started)) },
        t("hist.report_ready", { size: formatSize(bytes.length, lang()) })));
    });
    const problemBtn = h("button", { id: "hist-problem", type: "button", disabled: !row.session,
      "aria-describedby": row.session ? null : "hist-problem-why" }, t("hist.problem"));
    const problemWhy = row.session ? null : h("p", { id: "hist-problem-why", class: "muted" }, t("hist.problem_unavailable"));
    const problemError = h("div", { class: "field-error", role: "alert" });
    const runProblem = busyControl(problemBtn);
    problemBtn.addEventListener("click", async () => {
      replace(problemError);
      const res = await runProblem(() => invoke("problem_open", { session: row.session }));
      if ("error" in res) showError(problemError, res.error);
    });

    replace(detail, title,
      named || row.peerId ? h("p", { id: "hist-peer", class: "muted" }, t(row.viewer ? "hist.peer_computer" : "hist.peer_caller", {
        name: named || t("hist.unknown"), id: row.peerId ? formatId(row.peerId) : "–" })) : null,
      h("p", { id: "hist-facts", class: "muted" }, [when(row.started), durationText(t, row.durationS),
        row.reason ? t("hist.reason", { reason: endReasonText(t, row.reason) }) : null].filter(Boolean).join(" · ")),
      h("div", { class: "actions" }, reportBtn, problemBtn), problemWhy, reportBox, problemError,
      h("h3", {}, t("hist.recordings")),
      paths.length ? h("ul", { id: "hist-recordings", class: "sec-list rows" }, paths.map(recordingItem))
        : h("p", { id: "hist-no-recordings", class: "muted" }, t("hist.no_recordings")),
      h("h3", {}, t("hist.entries")),
      lines.length ? h("ol", { id: "hist-entries", class: "hist-entries" }, lines.map((l) => h("li", {},
        h("span", { class: "time" }, l.t ? new Date(l.t).toLocaleTimeString(lang()) : ""),
        h("span", { class: "kind" }, l.kind),
        h("span", { class: "text" }, l.text))))
        : h("p", { class: "muted" }, t("hist.no_entries")));
    title.focus({ preventScroll: true });
    detail.scrollIntoView({ block: "start" });
  };

  const root = h("section", { class: "screen history", "aria-labelledby": "history-title" },
    h("section", { class: "card" },
      h("h1", { id: "history-title", tabindex: "-1" }, t("nav.history")),
      h("div", { class: "actions" }, refresh), listError, listBox, pager),
    detail);
  const shown = () => {
    load();
    reload.blocked();
    reload.trusted();
  };
  return { root, update, shown };
}
